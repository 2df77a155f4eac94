/*
 * The Windows thread helpers: lowering uses a below-normal thread priority, and naming uses a
 * thread-description function looked up at run time.
 */
#include "platform/threads.h"

#include <windows.h>

#include <string>

namespace vantrel::platform {

Status lower_this_thread_priority() {
    if (!decoys_first())
        return Status::success();
    // The failure carries only the numeric error code.
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL))
        return Status::failure("SetThreadPriority failed with error " + std::to_string(GetLastError()));
    return Status::success();
}

void name_this_thread(std::string_view name) {
    // SetThreadDescription exists from Windows 10 1607; looked up so older systems still start.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // kernel32 is loaded in every Windows process, so GetModuleHandleW finds it with no
    // LoadLibrary and nothing to release.
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return;
    const auto set =
        reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (!set)
        return;
    const std::wstring wide(name.begin(), name.end()); // our names are ASCII
    set(GetCurrentThread(), wide.c_str());
}

} // namespace vantrel::platform
