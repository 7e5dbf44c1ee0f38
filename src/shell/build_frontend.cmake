# cmake -DFRONTEND_DIR=<frontend> -DLOCK_FILE=<file> -DSTAMP=<file> -DWEB_DOMAIN=<host>
#       -P build_frontend.cmake
# Installs the interface's npm packages when they are missing or older than the lock file, then
# builds frontend/dist. Several build folders share frontend/, so one build runs at a time.
file(LOCK "${LOCK_FILE}" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "build_frontend: cannot lock ${LOCK_FILE}: ${locked}")
endif()

find_program(NPM npm REQUIRED)
set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${FRONTEND_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  message(STATUS "frontend: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm ci failed (${rc})")
  endif()
endif()

# Warnings and errors only: the build log lists targets, not every bundled asset. The type check
# is a test (frontend_typecheck), so building the program does not wait for it.
message(STATUS "frontend: npm run bundle")
set(ENV{TOVRA_WEB_DOMAIN} "${WEB_DOMAIN}")
execute_process(COMMAND "${NPM}" run bundle --silent -- --logLevel warn
                WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: npm run bundle failed (${rc})")
endif()
if(NOT EXISTS "${FRONTEND_DIR}/dist/index.html")
  message(FATAL_ERROR "frontend: the build made no dist/index.html")
endif()
file(TOUCH "${STAMP}")
