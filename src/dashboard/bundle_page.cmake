# Puts a library and its style sheet inline into a page, where the page holds the marker
# line (MARKER, "CHART LIBRARY" by default: "<!-- CHART LIBRARY -->"). Run at build time:
#   cmake -DPAGE=... -DLIBRARY=... -DSTYLE=... -DOUTPUT=... [-DMARKER=...] -P bundle_page.cmake
if(NOT DEFINED MARKER)
    set(MARKER "CHART LIBRARY")
endif()
file(READ "${PAGE}" page)
file(READ "${LIBRARY}" library)
file(READ "${STYLE}" style)
string(FIND "${library}" "</script" closing)
if(NOT closing EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} holds </script and cannot stand inline")
endif()
string(REPLACE "<!-- ${MARKER} -->" "<style>${style}</style>\n<script>${library}</script>" page "${page}")
file(WRITE "${OUTPUT}.tmp" "${page}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
