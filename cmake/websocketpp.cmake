# websocketpp 0.8.2 as Debian ships it declares constructors and destructors
# with template-ids (`~endpoint<connection,config>()`), which C++20 forbids
# and g++ 12 rejects. At configure time the four affected headers are copied
# from the installed package into the build tree with the template arguments
# stripped; that directory is searched before the system headers by the
# sources that include websocketpp. Nothing of the package is committed.
find_path(WEBSOCKETPP_INCLUDE_DIR websocketpp/version.hpp REQUIRED)

set(WEBSOCKETPP_FIXED_DIR ${CMAKE_BINARY_DIR}/websocketpp_cxx20)
set(websocketpp_fixed_headers
  endpoint.hpp roles/server_endpoint.hpp logger/basic.hpp logger/syslog.hpp)
foreach(header IN LISTS websocketpp_fixed_headers)
  set(source ${WEBSOCKETPP_INCLUDE_DIR}/websocketpp/${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  # Only declarations at the start of a line: base-class initialisers such as
  # ": basic<concurrency,names>(hint)" need their arguments.
  string(REGEX REPLACE
         "\n([ \t]*~?)(endpoint|server|basic|syslog)<[^>\n]*>([ \t]*\\()"
         "\n\\1\\2\\3" text "${text}")
  vemrafs_write_if_changed(${WEBSOCKETPP_FIXED_DIR}/websocketpp/${header} "${text}")
endforeach()
