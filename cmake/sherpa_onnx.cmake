# Speech recognition: the prebuilt sherpa-onnx C library and the ONNX Runtime it needs, from the
# npm package sherpa-onnx-linux-x64 pinned in scripts/npm-deps.lock and unpacked into the deps
# cache by scripts/fetch_npm_deps. The package has no header: app/notes/transcription holds our
# own declarations of the few functions we call.
#
# Both libraries are copied into the build's library folder, beside libcorvelle_app. Their
# SONAMEs are the bare file names and the C library carries an RPATH of $ORIGIN, so whatever
# links the target (the app library, tests, benchmarks) finds them there through its own rpath.
#
# Output: target corvelle_sherpa_onnx (link it), CORVELLE_SHERPA_ONNX_DIR (the package folder)

include_guard(GLOBAL)

get_filename_component(_so_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

if(NOT DEFINED CORVELLE_DEPS_DIR)
  if(DEFINED ENV{CORVELLE_DEPS_DIR} AND NOT "$ENV{CORVELLE_DEPS_DIR}" STREQUAL "")
    set(_so_default_deps "$ENV{CORVELLE_DEPS_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_so_default_deps "$ENV{XDG_CACHE_HOME}/corvelle/deps")
  else()
    set(_so_default_deps "$ENV{HOME}/.cache/corvelle/deps")
  endif()
  set(CORVELLE_DEPS_DIR "${_so_default_deps}" CACHE PATH
      "Folder holding the npm packages unpacked by scripts/fetch_npm_deps")
endif()

# The lock is the one place that names the version.
set(_so_lock "${_so_root}/scripts/npm-deps.lock")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_so_lock}")
file(STRINGS "${_so_lock}" _so_lock_line REGEX "^[ \t]*sherpa-onnx-linux-x64[ \t]")
if(NOT _so_lock_line MATCHES "^[ \t]*sherpa-onnx-linux-x64[ \t]+([^ \t]+)[ \t]+(sha512-[^ \t#]+)")
  message(FATAL_ERROR "${_so_lock} has no 'sherpa-onnx-linux-x64 <version> <sha512-integrity>' line")
endif()
set(_so_version "${CMAKE_MATCH_1}")
set(_so_integrity "${CMAKE_MATCH_2}")

set(CORVELLE_SHERPA_ONNX_DIR "${CORVELLE_DEPS_DIR}/sherpa-onnx-linux-x64-${_so_version}/package")
set(_so_stamp "${CORVELLE_DEPS_DIR}/sherpa-onnx-linux-x64-${_so_version}/.verified")
set(_so_libs libsherpa-onnx-c-api.so libonnxruntime.so)
foreach(_so_lib IN LISTS _so_libs)
  if(NOT EXISTS "${CORVELLE_SHERPA_ONNX_DIR}/${_so_lib}" OR NOT EXISTS "${_so_stamp}")
    message(FATAL_ERROR
      "sherpa-onnx-linux-x64 ${_so_version} not found: ${CORVELLE_SHERPA_ONNX_DIR}/${_so_lib} is missing.\n"
      "Run scripts/bootstrap (it fetches the pinned npm packages), "
      "or point CORVELLE_DEPS_DIR at the folder that holds them.")
  endif()
endforeach()
file(STRINGS "${_so_stamp}" _so_verified LIMIT_COUNT 1)
if(NOT _so_verified STREQUAL _so_integrity)
  message(FATAL_ERROR
    "${CORVELLE_SHERPA_ONNX_DIR} was verified against another integrity than ${_so_lock} pins.\n"
    "Run scripts/bootstrap.")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_so_stamp}")

# Copied now, so that the first link finds them, and again by the build whenever the package
# changes or the copies went missing.
set(_so_out_dir "${CMAKE_BINARY_DIR}/lib")
file(MAKE_DIRECTORY "${_so_out_dir}")
set(_so_outputs "")
foreach(_so_lib IN LISTS _so_libs)
  file(COPY_FILE "${CORVELLE_SHERPA_ONNX_DIR}/${_so_lib}" "${_so_out_dir}/${_so_lib}" ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT "${_so_out_dir}/${_so_lib}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CORVELLE_SHERPA_ONNX_DIR}/${_so_lib}" "${_so_out_dir}/${_so_lib}"
    DEPENDS "${CORVELLE_SHERPA_ONNX_DIR}/${_so_lib}"
    COMMENT "Copying ${_so_lib} beside the app library"
    VERBATIM)
  list(APPEND _so_outputs "${_so_out_dir}/${_so_lib}")
endforeach()
add_custom_target(corvelle_sherpa_onnx_copy ALL DEPENDS ${_so_outputs})

add_library(corvelle_sherpa_onnx_c_api SHARED IMPORTED GLOBAL)
set_target_properties(corvelle_sherpa_onnx_c_api PROPERTIES
  IMPORTED_LOCATION "${_so_out_dir}/libsherpa-onnx-c-api.so"
  IMPORTED_SONAME "libsherpa-onnx-c-api.so")
add_library(corvelle_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(corvelle_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_so_out_dir}/libonnxruntime.so"
  IMPORTED_SONAME "libonnxruntime.so")

# What the app links. The runtime is named too, so that every linker finds it when it resolves
# the C library's own needs.
add_library(corvelle_sherpa_onnx INTERFACE)
target_link_libraries(corvelle_sherpa_onnx INTERFACE corvelle_sherpa_onnx_c_api corvelle_onnxruntime)
add_dependencies(corvelle_sherpa_onnx corvelle_sherpa_onnx_copy)
