# Fails when a source file includes across a boundary that ARCHITECTURE.md
# forbids. Run as: cmake -DSOURCE_DIR=<repo> -P architecture_check.cmake

# folder or glob => forbidden include (regex on the #include line) => why
set(RULES
  "src/base => \"(config|server|main)/ => base is the bottom layer"
  "src/config => \"(server|main)/ => the core never reaches into the server or the process"
  "src/* => \"(server|main)/ => the core never reaches into the server or the process"
  "src/* => <(boost/beast|boost/asio|curl) => the core is decisions without I/O"
  "src/server/stats => <(boost/beast|boost/asio|curl) => statistics are plain values"
  "src/server/stats => \"server/(relay|inbound|outbound|app_state) => statistics know nothing of who feeds them"
  "src/server/relay => <(boost/beast|curl|boost/asio/ip|boost/asio/ssl|boost/asio/basic_stream_socket) => relay speaks only the neutral message and client interfaces"
  "src/server/relay => \"server/(inbound|outbound/curl|outbound/native)/ => relay sees only the client interface"
  "src/server/outbound/native => <curl => the native engine stands on Beast alone"
  "src/server/app_state => \"server/outbound/(curl|native)/ => state gets its client from make_http_client"
  "src/server/outbound => \"server/(relay|inbound|stats|app_state) => the client knows nothing of what it carries"
  "src/server/app_state => \"server/(relay|inbound)/ => state sits below the handlers"
  "src/server/message => <(boost/beast|curl|nghttp2) => messages are transport-neutral"
  "src/server/inbound/dispatch => <(boost/beast|nghttp2) => both sessions share it, so it speaks neither's wire types"
  "src/server/inbound/dispatch => \"server/inbound/(http1_message|http2_session|connection|client_stream) => both sessions share it, so it speaks neither's wire types"
  "src/server/relay => <nghttp2 => relay speaks only the neutral message and client interfaces"
)

set(failures "")
foreach(rule IN LISTS RULES)
  string(REPLACE " => " ";" parts "${rule}")
  list(GET parts 0 where)
  list(GET parts 1 pattern)
  list(GET parts 2 why)
  if(where MATCHES "\\*")
    file(GLOB files "${SOURCE_DIR}/${where}.[hc]pp")
  elseif(IS_DIRECTORY "${SOURCE_DIR}/${where}")
    file(GLOB_RECURSE files "${SOURCE_DIR}/${where}/*.hpp" "${SOURCE_DIR}/${where}/*.cpp")
  else()
    file(GLOB files "${SOURCE_DIR}/${where}.hpp" "${SOURCE_DIR}/${where}.cpp")
  endif()
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
      if(line MATCHES "${pattern}")
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
        string(APPEND failures "${rel}: ${line} (${why})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Include rules broken:\n${failures}")
endif()
message(STATUS "Include rules hold")
