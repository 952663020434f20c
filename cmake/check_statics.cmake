# Fails when a product library keeps live state in a global or a function-local static: every
# long-lived object belongs to the runtime that main builds. Reads the libraries' symbol tables.
#   cmake -DNM=<nm> -DLIBS="<lib>|<lib>|..." -P cmake/check_statics.cmake
# What may stay static is listed below, each with its reason; constants named kSomething pass.
set(allowed
  # Statement texts and tables built once from constants, never changed after.
  "::sql$" "::plain$" "::locking$" "::visit$" "::plan_visit$" "note_machine_changed\\(.*\\)::notify$" "commands\\(\\)::table$" "::digits$"
  "::kWords$" "velto::page::\\(anonymous namespace\\)::assets$"
  # A library's own set-up, run once per process as its documentation asks.
  "ignore_sigpipe\\(\\)::once$" "global_init_once\\(\\)::once$" "Sha256\\(\\)::ready$" "sodium_ready\\(\\)::ready$"
  # The status icon's library, opened once and kept for the life of the process.
  "IndicatorLibrary::load\\(\\)::library$"
  # The process's own executable, which does not change while it runs.
  "self_exe\\(\\)::path$")

string(REPLACE "|" ";" libs "${LIBS}")
set(found "")
foreach(lib IN LISTS libs)
  execute_process(COMMAND ${NM} -C --defined-only ${lib} OUTPUT_VARIABLE table RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "cannot read the symbols of ${lib}")
  endif()
  string(REPLACE "\n" ";" lines "${table}")
  foreach(line IN LISTS lines)
    # Writable data of our own: .bss and .data, defined here.
    if(NOT line MATCHES "^[0-9a-f]+ [bBdD] (.*velto::.*)$")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    if(symbol MATCHES "^(typeinfo|vtable|guard variable|DW\\.ref)" OR symbol MATCHES "::k[A-Z][A-Za-z0-9_]*$")
      continue()
    endif()
    set(ok FALSE)
    foreach(pattern IN LISTS allowed)
      if(symbol MATCHES "${pattern}")
        set(ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT ok)
      get_filename_component(name ${lib} NAME)
      string(APPEND found "  ${name}: ${symbol}\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "live state outside the runtime (a global or a function-local static):\n${found}")
endif()
