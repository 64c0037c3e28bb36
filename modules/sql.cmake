# The SQL module programs: libaxo-sql with one database back-end each. A back-end whose client
# library is missing is left out with one line at configure time.
find_package(SQLite3 GLOBAL)
if(SQLite3_FOUND)
  axo_module(sqlite SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlite/sqlite.cc LIBS axo-sql SQLite::SQLite3)
else()
  message(STATUS "axo-sqlite left out: libsqlite3-dev is not installed")
endif()

find_package(PostgreSQL GLOBAL)
if(PostgreSQL_FOUND)
  axo_module(pgsql SOURCES ${CMAKE_CURRENT_LIST_DIR}/pgsql/pgsql.cc LIBS axo-sql PostgreSQL::PostgreSQL)
else()
  message(STATUS "axo-pgsql left out: libpq-dev is not installed")
endif()

find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(MARIADB IMPORTED_TARGET GLOBAL libmariadb)
endif()
if(MARIADB_FOUND)
  axo_module(mysql SOURCES ${CMAKE_CURRENT_LIST_DIR}/mysql/mysql.cc
                           ${CMAKE_CURRENT_LIST_DIR}/mysql/mysql_options.cc
               LIBS axo-sql PkgConfig::MARIADB)
else()
  message(STATUS "axo-mysql left out: libmariadb-dev is not installed")
endif()
