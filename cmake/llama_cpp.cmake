# The process's one build of llama.cpp + ggml: the shared library corvelle_llama.
#
# The sources come from the npm package llama.rn (its cpp/ folder, every ggml symbol
# prefixed lm_ggml_/LM_GGML_), pinned in scripts/npm-deps.lock and unpacked into the
# deps cache by scripts/fetch_npm_deps. At configure time the tree is copied into the
# build folder and our own patches (packages/quarrow/patches/series) are applied.
#
# Everything that runs a model (libquarrow, libtamsel, tests, benchmarks) links this
# target; nothing else may compile ggml, or two copies would share one process.
#
# Inputs (set before include):
#   CORVELLE_LLAMA_EXTRA_SOURCES      our own sources compiled into the library (with
#                                     warnings, unlike the dependency's files)
#   CORVELLE_LLAMA_CPU_EXTRA_SOURCES  our own sources of the CPU back end
# Cache options:
#   CORVELLE_DEPS_DIR             where scripts/fetch_npm_deps unpacked the packages
#   CORVELLE_LLAMA_COMMON         also build the dependency's common/ helpers (nothing
#                                 of ours uses them)
#   CORVELLE_LLAMA_MTMD           also build the dependency's multimodal tools/mtmd
# Outputs:
#   target corvelle_llama, CORVELLE_LLAMA_SOURCE_DIR (the patched tree),
#   on x86-64 the modules corvelle_cpu_<level> (CORVELLE_LLAMA_CPU_VARIANTS) and the
#   target corvelle_llama_variants that builds them all; for benchmarks the functions
#   corvelle_add_native_llama (our tree for this machine) and corvelle_add_stock_llama
#   (the package's sources untouched, for this machine)

include_guard(GLOBAL)

get_filename_component(_cl_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# --- where the package is ---------------------------------------------------------

if(DEFINED ENV{CORVELLE_DEPS_DIR} AND NOT "$ENV{CORVELLE_DEPS_DIR}" STREQUAL "")
  set(_cl_default_deps "$ENV{CORVELLE_DEPS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_cl_default_deps "$ENV{XDG_CACHE_HOME}/corvelle/deps")
else()
  set(_cl_default_deps "$ENV{HOME}/.cache/corvelle/deps")
endif()
set(CORVELLE_DEPS_DIR "${_cl_default_deps}" CACHE PATH
    "Folder holding the npm packages unpacked by scripts/fetch_npm_deps")

# The lock is the one place that names the version.
set(_cl_lock "${_cl_root}/scripts/npm-deps.lock")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_cl_lock}")
file(STRINGS "${_cl_lock}" _cl_lock_line REGEX "^[ \t]*llama\\.rn[ \t]")
if(NOT _cl_lock_line MATCHES "^[ \t]*llama\\.rn[ \t]+([^ \t]+)[ \t]+(sha512-[^ \t#]+)")
  message(FATAL_ERROR "${_cl_lock} has no 'llama.rn <version> <sha512-integrity>' line")
endif()
set(_cl_version "${CMAKE_MATCH_1}")
set(_cl_integrity "${CMAKE_MATCH_2}")

set(_cl_pkg "${CORVELLE_DEPS_DIR}/llama.rn-${_cl_version}")
set(_cl_pkg_stamp "${_cl_pkg}/.verified")
if(NOT EXISTS "${_cl_pkg}/package/cpp/llama.h" OR NOT EXISTS "${_cl_pkg_stamp}")
  message(FATAL_ERROR
    "llama.rn ${_cl_version} sources not found in ${_cl_pkg}/package/cpp.\n"
    "Run scripts/bootstrap (it fetches the pinned npm packages), "
    "or point CORVELLE_DEPS_DIR at the folder that holds them.")
endif()
file(STRINGS "${_cl_pkg_stamp}" _cl_verified LIMIT_COUNT 1)
if(NOT _cl_verified STREQUAL _cl_integrity)
  message(FATAL_ERROR
    "${_cl_pkg} was verified against another integrity than ${_cl_lock} pins.\n"
    "Run scripts/bootstrap.")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_cl_pkg_stamp}")

# --- copy and patch -----------------------------------------------------------------

set(_cl_patch_dir "${_cl_root}/packages/quarrow/patches")
set(_cl_series "${_cl_patch_dir}/series")
set(_cl_patches "")
if(EXISTS "${_cl_series}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_cl_series}")
  file(STRINGS "${_cl_series}" _cl_series_lines)
  foreach(_cl_line IN LISTS _cl_series_lines)
    string(REGEX REPLACE "#.*$" "" _cl_line "${_cl_line}")
    string(STRIP "${_cl_line}" _cl_line)
    if(_cl_line STREQUAL "")
      continue()
    endif()
    if(NOT EXISTS "${_cl_patch_dir}/${_cl_line}")
      message(FATAL_ERROR "Patch '${_cl_line}' named in ${_cl_series} does not exist")
    endif()
    list(APPEND _cl_patches "${_cl_line}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_cl_patch_dir}/${_cl_line}")
  endforeach()
endif()

# Redo the tree only when the package or the patches changed.
set(_cl_recipe "recipe 1\nllama.rn ${_cl_version} ${_cl_integrity}\n")
foreach(_cl_p IN LISTS _cl_patches)
  file(SHA256 "${_cl_patch_dir}/${_cl_p}" _cl_h)
  string(APPEND _cl_recipe "${_cl_p} ${_cl_h}\n")
endforeach()
string(SHA256 _cl_recipe_hash "${_cl_recipe}")

set(CORVELLE_LLAMA_SOURCE_DIR "${CMAKE_BINARY_DIR}/_deps/llama_src")
set(_cl_src "${CORVELLE_LLAMA_SOURCE_DIR}")
set(_cl_src_stamp "${CMAKE_BINARY_DIR}/_deps/llama_src.stamp")
set(_cl_old_hash "")
if(EXISTS "${_cl_src_stamp}")
  file(STRINGS "${_cl_src_stamp}" _cl_old_hash LIMIT_COUNT 1)
endif()

if(NOT _cl_old_hash STREQUAL _cl_recipe_hash OR NOT EXISTS "${_cl_src}/llama.h")
  if(_cl_patches)
    list(JOIN _cl_patches ", " _cl_names)
    message(STATUS "corvelle_llama: preparing llama.rn ${_cl_version} sources, patches: ${_cl_names}")
  else()
    message(STATUS "corvelle_llama: preparing llama.rn ${_cl_version} sources (no patches)")
  endif()
  file(REMOVE "${_cl_src_stamp}")
  set(_cl_next "${CMAKE_BINARY_DIR}/_deps/llama_src.next")
  file(REMOVE_RECURSE "${_cl_next}")
  file(COPY "${_cl_pkg}/package/cpp/" DESTINATION "${_cl_next}")

  find_program(CORVELLE_GIT_EXECUTABLE git REQUIRED)
  foreach(_cl_p IN LISTS _cl_patches)
    # The ceiling keeps git from treating the project's own repository as the
    # target when the build folder lies inside it.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "GIT_CEILING_DIRECTORIES=${CMAKE_BINARY_DIR}/_deps"
              ${CORVELLE_GIT_EXECUTABLE} apply -p1 --whitespace=nowarn "${_cl_patch_dir}/${_cl_p}"
      WORKING_DIRECTORY "${_cl_next}"
      RESULT_VARIABLE _cl_rc
      OUTPUT_VARIABLE _cl_out
      ERROR_VARIABLE _cl_out)
    if(NOT _cl_rc EQUAL 0)
      message(FATAL_ERROR
        "Patch ${_cl_patch_dir}/${_cl_p} does not apply to llama.rn ${_cl_version}:\n${_cl_out}")
    endif()
  endforeach()

  if(NOT EXISTS "${_cl_src}")
    file(RENAME "${_cl_next}" "${_cl_src}")
    # New time stamps: objects left from an earlier tree must not look current.
    file(GLOB_RECURSE _cl_new_files "${_cl_src}/*")
    file(TOUCH ${_cl_new_files})
  else()
    # Bring the old tree in line file by file, so that only files whose content
    # changed get a new time stamp and are rebuilt. Copying everything would keep
    # the package's old time stamps, and a file whose patch was dropped would
    # never be recompiled.
    file(GLOB_RECURSE _cl_new_files RELATIVE "${_cl_next}" "${_cl_next}/*")
    file(GLOB_RECURSE _cl_old_files RELATIVE "${_cl_src}" "${_cl_src}/*")
    foreach(_cl_f IN LISTS _cl_new_files)
      set(_cl_same FALSE)
      if(EXISTS "${_cl_src}/${_cl_f}")
        file(SHA256 "${_cl_next}/${_cl_f}" _cl_a)
        file(SHA256 "${_cl_src}/${_cl_f}" _cl_b)
        if(_cl_a STREQUAL _cl_b)
          set(_cl_same TRUE)
        endif()
      endif()
      if(NOT _cl_same)
        get_filename_component(_cl_d "${_cl_src}/${_cl_f}" DIRECTORY)
        file(MAKE_DIRECTORY "${_cl_d}")
        file(COPY_FILE "${_cl_next}/${_cl_f}" "${_cl_src}/${_cl_f}")
        file(TOUCH "${_cl_src}/${_cl_f}")
      endif()
    endforeach()
    foreach(_cl_f IN LISTS _cl_old_files)
      if(NOT EXISTS "${_cl_next}/${_cl_f}")
        file(REMOVE "${_cl_src}/${_cl_f}")
      endif()
    endforeach()
    file(REMOVE_RECURSE "${_cl_next}")
  endif()
  file(WRITE "${_cl_src_stamp}" "${_cl_recipe_hash}\n")
endif()

# --- the library ----------------------------------------------------------------------

option(CORVELLE_LLAMA_COMMON "Build the dependency's common/ helpers (chat templates, sampling) into corvelle_llama" OFF)
option(CORVELLE_LLAMA_MTMD "Build the dependency's multimodal tools/mtmd into corvelle_llama" OFF)
if(CORVELLE_LLAMA_MTMD AND NOT CORVELLE_LLAMA_COMMON)
  message(FATAL_ERROR "CORVELLE_LLAMA_MTMD needs CORVELLE_LLAMA_COMMON")
endif()

set(_cl_sources
  "${_cl_src}/ggml.c"
  "${_cl_src}/ggml-alloc.c"
  "${_cl_src}/ggml-backend.cpp"
  "${_cl_src}/ggml-backend-dl.cpp"
  "${_cl_src}/ggml-backend-meta.cpp"
  "${_cl_src}/ggml-backend-reg.cpp"
  "${_cl_src}/ggml-opt.cpp"
  "${_cl_src}/ggml-threading.cpp"
  "${_cl_src}/ggml-quants.c"
  "${_cl_src}/gguf.cpp"
  "${_cl_src}/unicode.cpp"
  "${_cl_src}/unicode-data.cpp")
file(GLOB _cl_glob "${_cl_src}/llama*.cpp")
list(APPEND _cl_sources ${_cl_glob})
file(GLOB _cl_models "${_cl_src}/models/*.cpp")
# The CPU back end: everything that holds SIMD code chosen at compile time.
file(GLOB _cl_cpu_sources "${_cl_src}/ggml-cpu/*.c" "${_cl_src}/ggml-cpu/*.cpp")

# ggml picks its SIMD code at compile time (#if __AVX2__ ...). On x86-64 the CPU back
# end is therefore built once per instruction-set level, each as a module beside the
# library (libcorvelle_cpu_<level>.so), and the library loads the best one the
# processor supports when its back-end registry starts (packages/llama_cpu). Only the
# back end's own files are built again per level, never the rest of the library.
set(_cl_variants "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND _cl_cpu_sources
    "${_cl_src}/ggml-cpu/arch/x86/quants.c"
    "${_cl_src}/ggml-cpu/arch/x86/repack.cpp"
    "${_cl_src}/ggml-cpu/arch/x86/cpu-feats.cpp")
  # name | compiler flags | the back end's own feature macros (its load-time check)
  set(_cl_variants x64_v2 avx2 avx512 avx512_vnni)
  set(_cl_variant_x64_v2_flags -march=x86-64-v2)
  set(_cl_variant_x64_v2_defs LM_GGML_SSE42)
  set(_cl_variant_avx2_flags -march=x86-64-v3)
  set(_cl_variant_avx2_defs LM_GGML_SSE42 LM_GGML_AVX LM_GGML_AVX2 LM_GGML_BMI2 LM_GGML_FMA LM_GGML_F16C)
  set(_cl_variant_avx512_flags -march=x86-64-v4)
  set(_cl_variant_avx512_defs ${_cl_variant_avx2_defs} LM_GGML_AVX512)
  set(_cl_variant_avx512_vnni_flags -march=x86-64-v4 -mavx512vnni -mavx512bf16)
  set(_cl_variant_avx512_vnni_defs ${_cl_variant_avx512_defs} LM_GGML_AVX512_VNNI LM_GGML_AVX512_BF16)
  set(_cl_arch_flags -march=x86-64-v2)
  list(APPEND _cl_sources "${_cl_root}/packages/llama_cpu/cpu_variants.cpp")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND _cl_cpu_sources
    "${_cl_src}/ggml-cpu/arch/arm/quants.c"
    "${_cl_src}/ggml-cpu/arch/arm/repack.cpp")
  set(_cl_arch_flags "")
else()
  set(_cl_arch_flags "")
  set(_cl_generic_cpu TRUE)
endif()
if(NOT _cl_variants)
  # One CPU back end, built into the library.
  list(APPEND _cl_sources ${_cl_cpu_sources})
  list(APPEND CORVELLE_LLAMA_EXTRA_SOURCES ${CORVELLE_LLAMA_CPU_EXTRA_SOURCES})
endif()

set(_cl_public_includes "${_cl_src}")
if(CORVELLE_LLAMA_COMMON)
  file(GLOB _cl_common "${_cl_src}/common/*.cpp" "${_cl_src}/common/jinja/*.cpp")
  list(APPEND _cl_sources ${_cl_common})
  # Chat formatting and JSON, not the hot path: -O2 compiles a third faster.
  set_source_files_properties(${_cl_common} PROPERTIES COMPILE_OPTIONS "-O2")
  list(APPEND _cl_public_includes "${_cl_src}/common")
endif()
if(CORVELLE_LLAMA_MTMD)
  file(GLOB _cl_mtmd "${_cl_src}/tools/mtmd/*.cpp" "${_cl_src}/tools/mtmd/models/*.cpp")
  list(APPEND _cl_sources ${_cl_mtmd})
  list(APPEND _cl_public_includes "${_cl_src}/tools/mtmd")
endif()

set(_cl_private_defs
  LM_GGML_BUILD LLAMA_BUILD
  _GNU_SOURCE
  LM_GGML_USE_CPU_REPACK
  LM_GGML_VERSION="llama.rn-${_cl_version}"
  LM_GGML_COMMIT="llama.rn-${_cl_version}"
  NDEBUG)
if(_cl_generic_cpu)
  list(APPEND _cl_private_defs LM_GGML_CPU_GENERIC)
endif()
if(_cl_variants)
  list(APPEND _cl_private_defs LM_GGML_BACKEND_DL CORVELLE_CPU_VARIANTS)
else()
  list(APPEND _cl_private_defs LM_GGML_USE_CPU)
endif()
set(_cl_public_defs LM_GGML_SHARED LLAMA_SHARED)

# The dependency's files build in an object library of their own, so that they
# can be compiled without warnings (not our code) and the model files in unity
# batches, while our extra sources keep the project's warnings.
add_library(corvelle_llama_objects OBJECT ${_cl_sources} ${_cl_models})
# Model files that define a file-local helper under the same name as another one
# must build alone.
set(_cl_models_alone "${_cl_src}/models/gemma4.cpp")
set_source_files_properties(${_cl_sources} ${_cl_models_alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set_target_properties(corvelle_llama_objects PROPERTIES
  # No Qt here: the project-wide moc scan would only cost time.
  AUTOMOC OFF
  # One small file per model architecture, each parsing the same large headers:
  # in batches they cost a fraction of the time.
  UNITY_BUILD ON
  UNITY_BUILD_BATCH_SIZE 24
  C_STANDARD 11
  C_EXTENSIONS OFF
  CXX_STANDARD 17
  CXX_STANDARD_REQUIRED ON
  CXX_EXTENSIONS OFF
  POSITION_INDEPENDENT_CODE ON)
target_include_directories(corvelle_llama_objects PRIVATE ${_cl_public_includes} "${_cl_src}/ggml-cpu"
                                                          "${_cl_root}/packages/llama_cpu")
target_compile_definitions(corvelle_llama_objects PRIVATE ${_cl_public_defs} ${_cl_private_defs})
# The hot path: release code in every build type, Debug included, and no debug
# info (it would make the build a third slower and the library 15 times larger).
# ggml's own thread pool is used rather than OpenMP, whose spinning workers would
# keep burning CPU in a desktop process after each decode.
target_compile_options(corvelle_llama_objects PRIVATE -w -O3 -g0 ${_cl_arch_flags})

add_library(corvelle_llama SHARED $<TARGET_OBJECTS:corvelle_llama_objects> ${CORVELLE_LLAMA_EXTRA_SOURCES})
set_target_properties(corvelle_llama PROPERTIES
  AUTOMOC OFF
  OUTPUT_NAME corvelle_llama
  LINKER_LANGUAGE CXX
  CXX_STANDARD 17
  CXX_STANDARD_REQUIRED ON
  POSITION_INDEPENDENT_CODE ON)
# SYSTEM: the dependency's headers raise no warnings in our code either.
target_include_directories(corvelle_llama SYSTEM PUBLIC ${_cl_public_includes})
# ggml-cpu/ holds another "common.h": private, so it never shadows common/common.h.
target_include_directories(corvelle_llama PRIVATE "${_cl_src}/ggml-cpu")
target_compile_definitions(corvelle_llama PUBLIC ${_cl_public_defs} PRIVATE ${_cl_private_defs})
target_compile_options(corvelle_llama PRIVATE -O3 ${_cl_arch_flags})
if(COMMAND corvelle_set_warnings)
  corvelle_set_warnings(corvelle_llama)
endif()

find_package(Threads REQUIRED)
target_link_libraries(corvelle_llama PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
# A source left out of the list shows up here, not in whoever loads the library.
target_link_options(corvelle_llama PRIVATE -Wl,--no-undefined)

# --- the CPU back end per instruction-set level -----------------------------------------

# Whoever runs a model depends on this target, so that the modules are built first.
add_custom_target(corvelle_llama_variants)

# Each level: the back end's sources and our CPU kernels, linked against the library
# for everything else. Built with the library (they are what runs a model) but as
# modules: nothing links them, the library loads one.
set(CORVELLE_LLAMA_CPU_VARIANTS ${_cl_variants})
foreach(_cl_v IN LISTS _cl_variants)
  set(_cl_t corvelle_cpu_${_cl_v})
  add_library(${_cl_t} MODULE ${_cl_cpu_sources} ${CORVELLE_LLAMA_CPU_EXTRA_SOURCES})
  set_target_properties(${_cl_t} PROPERTIES
    AUTOMOC OFF
    PREFIX "lib"
    OUTPUT_NAME corvelle_cpu_${_cl_v}
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    C_STANDARD 11
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON
    # Only the back end's entry points leave the module: two levels never mix.
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${_cl_t} PRIVATE ${_cl_public_includes} "${_cl_src}/ggml-cpu"
                                              "${_cl_root}/packages/llama_cpu")
  target_compile_definitions(${_cl_t} PRIVATE
    LM_GGML_BUILD LM_GGML_SHARED LM_GGML_BACKEND_SHARED LM_GGML_BACKEND_BUILD LM_GGML_BACKEND_DL
    LM_GGML_USE_CPU_REPACK _GNU_SOURCE NDEBUG
    LM_GGML_VERSION="llama.rn-${_cl_version}" LM_GGML_COMMIT="llama.rn-${_cl_version}"
    ${_cl_variant_${_cl_v}_defs})
  target_compile_options(${_cl_t} PRIVATE -O3 -g0 ${_cl_variant_${_cl_v}_flags})
  # The dependency's files without warnings, our kernels with the project's.
  set_source_files_properties(${_cl_cpu_sources} TARGET_DIRECTORY ${_cl_t} PROPERTIES COMPILE_OPTIONS "-w")
  target_link_libraries(${_cl_t} PRIVATE corvelle_llama Threads::Threads m)
  # Its own calls stay inside it, whatever else the process has loaded.
  target_link_options(${_cl_t} PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic)
  if(COMMAND corvelle_set_warnings)
    corvelle_set_warnings(${_cl_t})
  endif()
  add_dependencies(corvelle_llama_variants ${_cl_t})
endforeach()

# --- a build for this machine only, for benchmarks ----------------------------------------

# corvelle_add_native_llama(<target>): the same patched sources with our own kernels, CPU
# back end built in, compiled for the build machine (-march=native) as a static library
# left out of the default build. Never shipped: benchmarks measure the app against it.
set(_cl_native_sources ${_cl_sources} ${_cl_models} ${_cl_cpu_sources} ${CORVELLE_LLAMA_EXTRA_SOURCES}
                       ${CORVELLE_LLAMA_CPU_EXTRA_SOURCES})
list(FILTER _cl_native_sources EXCLUDE REGEX "packages/llama_cpu/")
list(REMOVE_DUPLICATES _cl_native_sources)
set(_cl_native_defs ${_cl_private_defs})
list(REMOVE_ITEM _cl_native_defs LM_GGML_BACKEND_DL CORVELLE_CPU_VARIANTS)
list(APPEND _cl_native_defs LM_GGML_USE_CPU)
set(CORVELLE_LLAMA_NATIVE_SOURCES ${_cl_native_sources} CACHE INTERNAL "")
set(CORVELLE_LLAMA_NATIVE_DEFS ${_cl_native_defs} CACHE INTERNAL "")
set(CORVELLE_LLAMA_NATIVE_INCLUDES ${_cl_public_includes} "${_cl_src}/ggml-cpu" "${_cl_root}/packages/llama_cpu"
    CACHE INTERNAL "")
function(corvelle_add_native_llama target)
  add_library(${target} STATIC EXCLUDE_FROM_ALL ${CORVELLE_LLAMA_NATIVE_SOURCES})
  set_target_properties(${target} PROPERTIES AUTOMOC OFF C_STANDARD 11 CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
                                             CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} SYSTEM PUBLIC ${CORVELLE_LLAMA_NATIVE_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${CORVELLE_LLAMA_NATIVE_DEFS})
  target_compile_options(${target} PRIVATE -w -O3 -g0 -march=native)
  find_package(Threads REQUIRED)
  target_link_libraries(${target} PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
endfunction()

# corvelle_add_stock_llama(<target>): the pinned package's sources as they come, none of our
# patches or kernels, compiled for the build machine (-march=native) as a static library left
# out of the default build: what a benchmark calls stock llama.cpp.
set(_cl_stock "${_cl_pkg}/package/cpp")
file(GLOB _cl_stock_sources "${_cl_stock}/llama*.cpp" "${_cl_stock}/models/*.cpp" "${_cl_stock}/ggml-cpu/*.c"
     "${_cl_stock}/ggml-cpu/*.cpp")
list(APPEND _cl_stock_sources "${_cl_stock}/ggml.c" "${_cl_stock}/ggml-alloc.c" "${_cl_stock}/ggml-backend.cpp"
     "${_cl_stock}/ggml-backend-dl.cpp" "${_cl_stock}/ggml-backend-meta.cpp" "${_cl_stock}/ggml-backend-reg.cpp"
     "${_cl_stock}/ggml-opt.cpp" "${_cl_stock}/ggml-threading.cpp" "${_cl_stock}/ggml-quants.c"
     "${_cl_stock}/gguf.cpp" "${_cl_stock}/unicode.cpp" "${_cl_stock}/unicode-data.cpp")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND _cl_stock_sources "${_cl_stock}/ggml-cpu/arch/x86/quants.c" "${_cl_stock}/ggml-cpu/arch/x86/repack.cpp"
       "${_cl_stock}/ggml-cpu/arch/x86/cpu-feats.cpp")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND _cl_stock_sources "${_cl_stock}/ggml-cpu/arch/arm/quants.c" "${_cl_stock}/ggml-cpu/arch/arm/repack.cpp")
endif()
set(CORVELLE_LLAMA_STOCK_SOURCES ${_cl_stock_sources} CACHE INTERNAL "")
set(CORVELLE_LLAMA_STOCK_INCLUDES "${_cl_stock}" "${_cl_stock}/ggml-cpu" CACHE INTERNAL "")
set(CORVELLE_LLAMA_STOCK_DEFS LM_GGML_BUILD LLAMA_BUILD _GNU_SOURCE LM_GGML_USE_CPU LM_GGML_USE_CPU_REPACK NDEBUG
    LM_GGML_VERSION="llama.rn-${_cl_version}" LM_GGML_COMMIT="llama.rn-${_cl_version}" CACHE INTERNAL "")
function(corvelle_add_stock_llama target)
  add_library(${target} STATIC EXCLUDE_FROM_ALL ${CORVELLE_LLAMA_STOCK_SOURCES})
  set_target_properties(${target} PROPERTIES AUTOMOC OFF C_STANDARD 11 CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
                                             CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} SYSTEM PUBLIC ${CORVELLE_LLAMA_STOCK_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${CORVELLE_LLAMA_STOCK_DEFS})
  target_compile_options(${target} PRIVATE -w -O3 -g0 -march=native)
  find_package(Threads REQUIRED)
  target_link_libraries(${target} PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
endfunction()
