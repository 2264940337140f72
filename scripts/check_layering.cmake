# The folders of api/src form layers, lowest first. A file may include headers of its own
# folder and of folders in lower layers only, so the parsers never learn about sockets, the
# upstream client never learns about the connection layers, and the connection layers reach
# the application only through what it offers (app/app.hpp). main.cpp, at the root, sits on
# top and assembles the process. Run by ctest as `layering`:
#   cmake -DSOURCE_DIR=api/src -P scripts/check_layering.cmake
if(NOT SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<api/src> -P check_layering.cmake")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")

# One entry per layer, lowest first; folders of one entry may not include each other.
set(layers
    "http,config,mem,metrics" # HTTP messages, settings, memory, the counters of the metrics
    "codec,log,time"  # content coding, the logger, the clock and the Date
    "net,app"         # sockets, pipes, read buffers; the application interface
    "tls"             # TLS configuration and the TLS transport
    "upstream"        # the pooled HTTP/1.1 client
    "gateway"         # routes, forwarding, the relayed response
    "worker"          # one event loop and what it keeps for its connections
    "http1,http2"     # the inbound connection layers
    "process")        # the accept thread, workers, signals, the TLS accept
set(rank 0)
foreach(layer IN LISTS layers)
    string(REPLACE "," ";" folders "${layer}")
    foreach(folder IN LISTS folders)
        set(rank_of_${folder} ${rank})
    endforeach()
    math(EXPR rank "${rank} + 1")
endforeach()
set(top_rank ${rank}) # main.cpp

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.cpp")
if(NOT sources)
    message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()
set(faults "")
foreach(source IN LISTS sources)
    if(source MATCHES "^([^/]+)/")
        set(folder "${CMAKE_MATCH_1}")
        if(NOT DEFINED rank_of_${folder})
            string(APPEND faults "\n  ${source}: folder '${folder}' has no layer in ${CMAKE_CURRENT_LIST_FILE}")
            continue()
        endif()
        set(own ${rank_of_${folder}})
    elseif(source STREQUAL "main.cpp")
        set(folder "")
        set(own ${top_rank})
    else()
        string(APPEND faults "\n  ${source}: only main.cpp lives at the root")
        continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^/\"]+/")
    foreach(line IN LISTS includes)
        string(REGEX MATCH "\"([^/\"]+)/" _ "${line}")
        set(target "${CMAKE_MATCH_1}")
        if(target STREQUAL folder)
            continue()
        endif()
        if(NOT DEFINED rank_of_${target})
            string(STRIP "${line}" line)
            string(APPEND faults "\n  ${source}: ${line} (folder '${target}' has no layer)")
        elseif(NOT rank_of_${target} LESS own)
            string(STRIP "${line}" line)
            string(APPEND faults "\n  ${source}: ${line} (reaches up or sideways)")
        endif()
    endforeach()
endforeach()
if(faults)
    message(FATAL_ERROR "layering broken:${faults}")
endif()
list(LENGTH sources count)
message(STATUS "layering: ${count} files, every include reaches down")
