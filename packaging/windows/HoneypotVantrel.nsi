; The setup program of Honeypot Vantrel for 64-bit Windows, made by scripts/make-release
; --windows with Debian's makensis. It is given:
;   VERSION      the program's version (x.y.z)
;   OUT_FILE     the setup program to write
;   FILES_NSH    File commands for every file of the release (the zip's contents)
;   DELETE_NSH   Delete / RMDir commands for the same, deepest first
;
; Switches: /S silent; /SERVICE registers (and starts) the Windows service; the uninstaller
; takes /S and /PURGE (also remove settings, keys and logs, which are kept otherwise).
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma
Name "Honeypot Vantrel"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Honeypot Vantrel"
BrandingText "Honeypot Vantrel ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Honeypot Vantrel"
VIAddVersionKey /LANG=1033 "FileDescription" "Honeypot Vantrel setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Honeypot Vantrel"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "x64.nsh"

Var ServiceWasThere

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\HoneypotVantrel"
!define EXE "HoneypotVantrel.exe"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"


Section "Honeypot Vantrel" SEC_PROGRAM
    SectionIn RO
    SetRegView 64
    ; A running service or copy holds the executable: the service is stopped through the
    ; manager (its restart on failure would bring it back otherwise), any other copy asked to close.
    StrCpy $ServiceWasThere 0
    nsExec::Exec '"$SYSDIR\sc.exe" query HoneypotVantrel'
    Pop $0
    ${If} $0 == 0
        StrCpy $ServiceWasThere 1
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\${EXE}"
        nsExec::Exec '"$SYSDIR\sc.exe" stop HoneypotVantrel'
        nsExec::Exec '"$SYSDIR\taskkill.exe" /IM ${EXE}'
        Sleep 3000
    ${EndIf}
    SetOutPath "$INSTDIR"
    SetOverwrite on
    !include "${FILES_NSH}"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    SetShellVarContext all
    CreateDirectory "$SMPROGRAMS\Honeypot Vantrel"
    CreateShortcut "$SMPROGRAMS\Honeypot Vantrel\Honeypot Vantrel.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
    CreateShortcut "$SMPROGRAMS\Honeypot Vantrel\Uninstall Honeypot Vantrel.lnk" "$INSTDIR\Uninstall.exe"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Honeypot Vantrel"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Honeypot Vantrel"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "Run as a Windows service (starts with Windows; the dashboard on port 8090 is its face)" SEC_SERVICE
    ExecWait '"$INSTDIR\${EXE}" --install-service' $0
    ${If} $0 != 0
        DetailPrint "The service could not be registered (exit code $0)."
        SetErrorLevel 2
    ${Else}
        nsExec::Exec '"$SYSDIR\sc.exe" start HoneypotVantrel'
    ${EndIf}
SectionEnd

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_ICONSTOP "Honeypot Vantrel needs 64-bit Windows." /SD IDOK
        Abort
    ${EndIf}
    SetRegView 64
    ; An earlier install's folder, so an update lands where the program (and its data) is.
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
        StrCpy $INSTDIR $0
    ${EndIf}
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/SERVICE" $2
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SEC_SERVICE}
    ${EndIf}
FunctionEnd


Section "un.Honeypot Vantrel" SEC_UN_PROGRAM
    SectionIn RO
    SetRegView 64
    ; The service goes first (stopped through the manager), then any other running copy.
    ${If} ${FileExists} "$INSTDIR\${EXE}"
        ExecWait '"$INSTDIR\${EXE}" --uninstall-service'
    ${EndIf}
    nsExec::Exec '"$SYSDIR\taskkill.exe" /IM ${EXE}'
    Sleep 2000
    !include "${DELETE_NSH}"
    ; Copies the updater set aside while they ran.
    Delete "$INSTDIR\${EXE}.old*"
    Delete "$INSTDIR\Uninstall.exe"
    SetShellVarContext all
    Delete "$SMPROGRAMS\Honeypot Vantrel\Honeypot Vantrel.lnk"
    Delete "$SMPROGRAMS\Honeypot Vantrel\Uninstall Honeypot Vantrel.lnk"
    RMDir "$SMPROGRAMS\Honeypot Vantrel"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ; Only when nothing of the machine's own is left in it.
    RMDir "$INSTDIR"
SectionEnd

Section /o "un.Also remove settings, keys, block list and logs" SEC_UN_DATA
    RMDir /r "$INSTDIR"
SectionEnd

; An update of a copy that ran as a service leaves it running as one.
Section "-Start the service again"
    ${If} $ServiceWasThere == 1
    ${AndIfNot} ${SectionIsSelected} ${SEC_SERVICE}
        nsExec::Exec '"$SYSDIR\sc.exe" start HoneypotVantrel'
    ${EndIf}
SectionEnd

Function un.onInit
    SetRegView 64
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/PURGE" $2
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SEC_UN_DATA}
    ${EndIf}
FunctionEnd
