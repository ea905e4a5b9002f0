# cmake -DSOURCE_DIR=<tree> -P source_layers.cmake
# Fails on any include between the source folders that the tables below do not allow.
#
# A folder includes its own headers, those of every lower layer and interfaces/, which
# itself includes only its own. Folders of one layer include each other only along a
# sideways edge named below, and an edge to a higher layer only when named too; a folder
# in no layer fails until it is given one. The client library's folders are layers of
# their own: the base helpers and text below the conversations, the peer and media
# halves above them, the session hub on top; it reaches the core only by class id and
# interfaces, never through a core/* header.
cmake_minimum_required(VERSION 3.25)

set(layers
  "runtime sipXcall sipXcall/media"
  "core/component"
  "core/net"
  "core/session"
  "core/security"
  "core/http core/signon core/contacts core/messaging"
  "core/peer"
  "core/peer/directim core/peer/buddyshare core/peer/filexfer core/peer/filesharing core/peer/generic"
  "core/media"
  # The stand-ins that tests load in place of outside services.
  "standins"
  "standins/platform standins/zoltee standins/zoltpm"
  "client/markup"
  "client/pixo client/io"
  "client/conversations"
  "client/peer client/media"
  "client/session")

# Edges that are meant but not downward: "<from> -> <to>: why".
set(sideways
  "core/peer/filesharing -> core/peer/filexfer: sharing sessions are file-transfer sessions given the sharing side's listings and paths"
  "interfaces -> runtime: the C entry points take the runtime's allocator (SAllocator)"
  # Client edges still waiting for their move: the base helpers (qel_object.h,
  # qel_helpers.h, qel_session_subscriber.h, qel_session_handle.h ...) live in the session
  # folder beside the hub, and qel_pixo_utils.h among the conversations.
  "client/markup -> client/conversations: the rich-text converters read buddy-art tokens through qel_pixo_utils.h"
  "client/pixo -> client/conversations: emoticon sets read buddy-art tokens through qel_pixo_utils.h"
  "client/pixo -> client/io: archives and tracks are read through client streams"
  "client/pixo -> client/session: the base helpers live in the session folder"
  "client/io -> client/session: the base helpers live in the session folder; the device manager reads preferences"
  "client/conversations -> client/session: conversations, users and buddy lists reach the session hub directly"
  "client/peer -> client/session: the base helpers and the session handle live in the session folder"
  "client/media -> client/session: the base helpers and the session handle live in the session folder"
  "sipXcall -> sipXcall/media: the SIP library's calls carry their sound on its media path")

# The layer index of a folder ("" when the tables do not know it); interfaces/ is -1.
function(layer_of folder out)
  if(folder MATCHES "^sipXcall(/|$)")
    set(folder sipXcall)
  endif()
  set(index "")
  if(folder STREQUAL "interfaces")
    set(index -1)
  endif()
  set(i 0)
  foreach(layer ${layers})
    string(REPLACE " " ";" members "${layer}")
    if(folder IN_LIST members)
      set(index ${i})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} "${index}" PARENT_SCOPE)
endfunction()

set(named "")
foreach(edge ${sideways})
  string(REGEX REPLACE ":.*" "" edge "${edge}")
  list(APPEND named "${edge}")
endforeach()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/runtime/* ${SOURCE_DIR}/core/*
     ${SOURCE_DIR}/client/* ${SOURCE_DIR}/interfaces/* ${SOURCE_DIR}/standins/*
     ${SOURCE_DIR}/sipXcall/*)
list(FILTER files INCLUDE REGEX "\\.(h|c|cpp)$")
list(SORT files)
set(broken 0)
foreach(file ${files})
  get_filename_component(from ${file} DIRECTORY)
  layer_of(${from} from_layer)
  if(from_layer STREQUAL "")
    message(STATUS "${file}: its folder is in no layer")
    math(EXPR broken "${broken} + 1")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    get_filename_component(to ${header} DIRECTORY)
    if(to STREQUAL "")
      continue()  # beside the including file
    endif()
    layer_of(${to} to_layer)
    if(to_layer STREQUAL "")
      set(allowed FALSE)
    elseif(to STREQUAL from OR to_layer EQUAL -1 OR "${from} -> ${to}" IN_LIST named)
      set(allowed TRUE)
    elseif(from_layer EQUAL -1 OR NOT from_layer GREATER to_layer)
      set(allowed FALSE)
    else()
      set(allowed TRUE)
    endif()
    if(from MATCHES "^client/" AND to MATCHES "^core/")
      set(allowed FALSE)
    endif()
    if(NOT allowed)
      message(STATUS "${file} includes ${header} (${from} -> ${to})")
      math(EXPR broken "${broken} + 1")
    endif()
  endforeach()
endforeach()
if(broken GREATER 0)
  message(FATAL_ERROR "${broken} includes or folders break the layers (tables in tests/layers/source_layers.cmake)")
endif()
list(LENGTH files count)
message(STATUS "${count} files: every include follows the layers")
