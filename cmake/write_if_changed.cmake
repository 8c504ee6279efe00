# vemrafs_write_if_changed(PATH TEXT): writes TEXT to PATH unless PATH holds
# it already. A file generated at configure time and rewritten with the same
# text on every run would make what includes it rebuild each time the tree
# is configured again (scripts/fuzz configures the tree scripts/test built).
function(vemrafs_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if("${old}" STREQUAL "${text}")
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()
