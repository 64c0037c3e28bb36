# The SQL module programs: libaxo-sql with one database back-end each. Every back-end is built
# unless its option turns it off (-DAXO_WITH_MYSQL=OFF, say); a back-end whose client library is
# missing stops the configuration with the package to install, so that none is left out unasked.
option(AXO_WITH_SQLITE "Build axo-sqlite (needs libsqlite3-dev)" ON)
option(AXO_WITH_PGSQL "Build axo-pgsql (needs libpq-dev)" ON)
option(AXO_WITH_MYSQL "Build axo-mysql (needs libmariadb-dev)" ON)

function(axo_backend_missing name option package)
  message(FATAL_ERROR "${package} is missing for ${name}: scripts/install-deps installs it, as "
                      "root; or leave ${name} out with -D${option}=OFF")
endfunction()

if(AXO_WITH_SQLITE)
  find_package(SQLite3 GLOBAL)
  if(NOT SQLite3_FOUND)
    axo_backend_missing(axo-sqlite AXO_WITH_SQLITE libsqlite3-dev)
  endif()
  axo_module(sqlite SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlite/sqlite.cc LIBS axo-sql SQLite::SQLite3)
else()
  message(STATUS "axo-sqlite left out (AXO_WITH_SQLITE is OFF)")
endif()

if(AXO_WITH_PGSQL)
  find_package(PostgreSQL GLOBAL)
  if(NOT PostgreSQL_FOUND)
    axo_backend_missing(axo-pgsql AXO_WITH_PGSQL libpq-dev)
  endif()
  axo_module(pgsql SOURCES ${CMAKE_CURRENT_LIST_DIR}/pgsql/pgsql.cc LIBS axo-sql PostgreSQL::PostgreSQL)
else()
  message(STATUS "axo-pgsql left out (AXO_WITH_PGSQL is OFF)")
endif()

if(AXO_WITH_MYSQL)
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(MARIADB IMPORTED_TARGET GLOBAL libmariadb)
  endif()
  if(NOT MARIADB_FOUND)
    axo_backend_missing(axo-mysql AXO_WITH_MYSQL libmariadb-dev)
  endif()
  axo_module(mysql SOURCES ${CMAKE_CURRENT_LIST_DIR}/mysql/mysql.cc
                           ${CMAKE_CURRENT_LIST_DIR}/mysql/mysql_options.cc
               LIBS axo-sql PkgConfig::MARIADB)
else()
  message(STATUS "axo-mysql left out (AXO_WITH_MYSQL is OFF)")
endif()
