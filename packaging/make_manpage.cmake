# cmake -DAPP=<binary> -DOUT=<page.1.gz> -P make_manpage.cmake
# The manual page from the program's own --help and --version: help2man when it is installed,
# else a plain roff page around the same texts. Compressed without a time stamp (gzip -n) so
# that the package is reproducible.
find_program(HELP2MAN help2man)
find_program(GZIP gzip REQUIRED)
get_filename_component(page "${OUT}" NAME_WLE)
get_filename_component(dir "${OUT}" DIRECTORY)
set(plain "${dir}/${page}")
set(summary "bridge a remote KNX installation's KNXnet/IP interfaces to this computer")

if(HELP2MAN)
  execute_process(
    COMMAND ${HELP2MAN} --no-info --section 1 --name "${summary}" --output "${plain}" "${APP}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "help2man failed on ${APP}")
  endif()
else()
  execute_process(COMMAND "${APP}" --help OUTPUT_VARIABLE help RESULT_VARIABLE failed)
  execute_process(COMMAND "${APP}" --version OUTPUT_VARIABLE version)
  if(failed)
    message(FATAL_ERROR "${APP} --help failed")
  endif()
  string(REGEX MATCH "^[^\n]*" first "${version}")
  # roff treats a leading dot or backslash specially.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)\\." "\\1\\\\&." help "${help}")
  file(WRITE "${plain}"
       ".TH TOVRA-REMOTE-ACCESS 1 \"\" \"${first}\" \"User Commands\"\n"
       ".SH NAME\ntovra-remote-access \\- ${summary}\n"
       ".SH DESCRIPTION\n.nf\n${help}.fi\n")
endif()
execute_process(COMMAND ${GZIP} -9 -n -f "${plain}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
file(RENAME "${plain}.gz" "${OUT}")
