# Fails when a library folder includes anything from modules/: the libraries sit below the module
# programs, and a dependency that runs back up would tie a library to one program.
# Usage: cmake -DROOT=<source tree> -P library_includes.cmake
set(libraries util protocol module client pwcmp qmail sql sasl)
set(offenders "")
foreach(dir IN LISTS libraries)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.c
       ${ROOT}/${dir}/*.cc)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./)*modules/")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH name ${ROOT} ${source})
      list(APPEND offenders "${name}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "library folders include from modules/:\n  ${text}")
endif()
