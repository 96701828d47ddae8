# The inference engine: llama.cpp's llama-server, built once per pinned version by scripts/build-llama-server
# (scripts/bootstrap runs it) into a cache outside the build tree. Configure finds it there; nothing is built or
# downloaded here. ZENFOLD_LLAMA_SERVER (a cache variable, or the environment variable of that name at the first
# configure) names another llama-server to use instead.
#
# Sets ZENFOLD_LLAMA_SERVER_EXECUTABLE (empty when there is none) and ZENFOLD_LLAMA_SERVER_SHARE (the folder with
# gguf-py and the Llama 3 vocabulary that the tests make their tiny model with; empty unless the build script's).
set(ZENFOLD_LLAMA_SERVER "$ENV{ZENFOLD_LLAMA_SERVER}" CACHE FILEPATH
    "A llama-server to place beside zenfold instead of the one scripts/build-llama-server builds")
set(ZENFOLD_LLAMA_SERVER_DIR "" CACHE PATH
    "The folder scripts/build-llama-server printed (empty: ask the script where its cache folder is)")

set(llama_dir "${ZENFOLD_LLAMA_SERVER_DIR}")
if(NOT llama_dir)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-llama-server --where
                    OUTPUT_VARIABLE llama_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE where_result)
    if(NOT where_result EQUAL 0)
        set(llama_dir "")
    endif()
endif()

set(ZENFOLD_LLAMA_SERVER_EXECUTABLE "")
set(ZENFOLD_LLAMA_SERVER_SHARE "")
if(llama_dir AND EXISTS "${llama_dir}/bin/llama-server" AND EXISTS "${llama_dir}/.complete")
    set(ZENFOLD_LLAMA_SERVER_EXECUTABLE "${llama_dir}/bin/llama-server")
    set(ZENFOLD_LLAMA_SERVER_SHARE "${llama_dir}/share")
endif()
if(ZENFOLD_LLAMA_SERVER)
    if(NOT EXISTS "${ZENFOLD_LLAMA_SERVER}")
        message(FATAL_ERROR "ZENFOLD_LLAMA_SERVER names no file: ${ZENFOLD_LLAMA_SERVER}")
    endif()
    set(ZENFOLD_LLAMA_SERVER_EXECUTABLE "${ZENFOLD_LLAMA_SERVER}")
endif()

if(ZENFOLD_LLAMA_SERVER_EXECUTABLE)
    message(STATUS "llama-server: ${ZENFOLD_LLAMA_SERVER_EXECUTABLE}")
else()
    message(WARNING "No llama-server: run scripts/bootstrap (it builds one with scripts/build-llama-server). "
                    "Without it Zenfold files every document by its keyword rules and the real-server tests skip.")
endif()

# Places llama-server (a symbolic link to it) beside the executables of `targets` in the build tree, where the
# application looks for it. A link suffices: the $ORIGIN run path and the backends that ggml loads at start are
# found beside the real file.
function(zenfold_place_llama_server)
    if(NOT ZENFOLD_LLAMA_SERVER_EXECUTABLE)
        return()
    endif()
    set(commands)
    foreach(target IN LISTS ARGN)
        if(TARGET ${target})
            list(APPEND commands COMMAND ${CMAKE_COMMAND} -E create_symlink ${ZENFOLD_LLAMA_SERVER_EXECUTABLE}
                 $<TARGET_FILE_DIR:${target}>/llama-server)
        endif()
    endforeach()
    if(commands)
        add_custom_target(zenfold_llama_server_beside ALL ${commands}
                          COMMENT "Placing llama-server beside ${ARGN}" VERBATIM)
        foreach(target IN LISTS ARGN)
            if(TARGET ${target})
                add_dependencies(${target} zenfold_llama_server_beside)
            endif()
        endforeach()
    endif()
endfunction()
