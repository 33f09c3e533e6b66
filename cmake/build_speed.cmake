# What makes the build shorter without changing the code it produces (docs/build-time.md).

# Debug information is a third of the compile time of our code; test runs do not need it.
if(NOT CORVELLE_DEBUG_INFO)
  add_compile_options(-g0)
endif()

# lld links the app library and the test programs several times faster than ld.bfd.
if(CORVELLE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld CORVELLE_HAVE_LLD)
  if(CORVELLE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# corvelle_unity(<target> [BATCH <n>]): the target's sources compile in batches of up to <n>
# files of one folder, so the headers they share are parsed and their templates instantiated
# once a batch. Batches are cut per folder, so a file added to one folder regroups only that
# folder's batches (and leaves the compiler cache of the others valid). A file that cannot
# share a batch (a file-local name that clashes with another file's) is named in
# corvelle_unity_alone.
function(corvelle_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT CORVELLE_UNITY_BUILD)
    return()
  endif()
  if(NOT ARG_BATCH)
    set(ARG_BATCH 8)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a batch every file is an included one, so gcc takes a file-local type in a coroutine
  # frame or a class for one shared between files.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  # Sources are still being added by the areas: group them once the whole tree is read.
  # (A deferred call reads its arguments when it runs, hence the EVAL.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _corvelle_unity_groups [[${target}]] ${ARG_BATCH})")
endfunction()

function(_corvelle_unity_groups target batch)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_target_dir ${target} SOURCE_DIR)
  foreach(_src ${_sources})
    if(_src MATCHES "\\$<" OR NOT _src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(_abs ${_src} ABSOLUTE BASE_DIR ${_target_dir})
    get_filename_component(_folder ${_abs} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${_folder}" _key)
    if(NOT DEFINED _count_${_key})
      set(_count_${_key} 0)
    endif()
    math(EXPR _n "${_count_${_key}} / ${batch}")
    math(EXPR _count_${_key} "${_count_${_key}} + 1")
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_folder})
    string(MAKE_C_IDENTIFIER "${_rel}_${_n}" _group)
    set_source_files_properties(${_abs} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${_group})
  endforeach()
endfunction()

# corvelle_unity_alone(<target> <file>...): these files of the target compile on their own
# (a file-local name of theirs clashes with one of another file in the same batch). Paths are
# relative to the calling folder, which may differ from the target's.
function(corvelle_unity_alone target)
  set(_files "")
  foreach(_f ${ARGN})
    get_filename_component(_abs ${_f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _files ${_abs})
  endforeach()
  set_source_files_properties(${_files} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
