# Unity batches written by the project rather than by CMake.
#
# CMake's own unity files include each source by its absolute path, so the
# same batch compiled in a clone in another directory is a different input
# to ccache and is compiled afresh. These batch files include each source by
# its path relative to the batch file, and the compile line names the batch
# by a path under the build tree, which CCACHE_BASEDIR makes relative too:
# a clone anywhere, with its build tree at the same place inside it, then
# compiles the very same text and finds it in the cache.
#
# The batching is CMake's: per language, in the target's source order,
# UNITY_BUILD_BATCH_SIZE sources to a batch, leaving out the sources CMake
# leaves out (SKIP_UNITY_BUILD_INCLUSION, HEADER_FILE_ONLY, or compile
# settings of their own), so the same files keep meeting in a batch.
# The target's UNITY_BUILD property (from CMAKE_UNITY_BUILD) stays the
# switch; once the batches stand in for the sources it is turned off, so
# CMake does not batch them a second time.

# True when the source has a setting that would leak into its neighbours
# (or theirs into it) were it compiled in a batch.
function(tarvelo_unity_excluded out target src)
  set(${out} TRUE PARENT_SCOPE)
  foreach(prop SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS
               COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
    get_source_file_property(value "${src}" TARGET_DIRECTORY ${target} ${prop})
    if(value)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(tarvelo_unity_batches target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity)
    return()
  endif()
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT size)
    set(size 8)
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(batch_dir ${bin_dir}/unity/${target})

  set(kept)
  set(batched_CXX)
  set(batched_C)
  foreach(src IN LISTS srcs)
    if(src MATCHES "\\$<")
      list(APPEND kept "${src}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} NORMALIZE OUTPUT_VARIABLE path)
    if(path MATCHES "\\.(cpp|cc|cxx)$")
      set(lang CXX)
    elseif(path MATCHES "\\.c$")
      set(lang C)
    else()
      list(APPEND kept "${src}")
      continue()
    endif()
    tarvelo_unity_excluded(excluded ${target} "${src}")
    if(excluded)
      list(APPEND kept "${src}")
    else()
      list(APPEND batched_${lang} "${path}")
    endif()
  endforeach()

  set(batches)
  foreach(lang CXX C)
    if(lang STREQUAL "CXX")
      set(ext cpp)
    else()
      set(ext c)
    endif()
    set(index 0)
    set(count 0)
    set(content "")
    foreach(path IN LISTS batched_${lang} ITEMS "")
      if(path)
        file(RELATIVE_PATH rel ${batch_dir} ${path})
        string(APPEND content "#include \"${rel}\"\n")
        math(EXPR count "${count} + 1")
      endif()
      if(count GREATER 0 AND (count EQUAL size OR NOT path))
        set(batch ${batch_dir}/batch_${index}.${ext})
        # Rewritten only when it changes, so configuring again rebuilds nothing.
        file(CONFIGURE OUTPUT ${batch}
          CONTENT "/* Written by cmake/unity_batches.cmake. */\n${content}" @ONLY)
        list(APPEND batches ${batch})
        math(EXPR index "${index} + 1")
        set(count 0)
        set(content "")
      endif()
    endforeach()
  endforeach()

  list(APPEND kept ${batches})
  set_target_properties(${target} PROPERTIES SOURCES "${kept}" UNITY_BUILD OFF)
endfunction()

# Every target defined in dir and the directories below it.
function(tarvelo_targets_under out dir)
  get_directory_property(found DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tarvelo_targets_under(more ${sub})
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called at the end of the top-level CMakeLists.txt, once every target and
# every source property is set.
function(tarvelo_unity_batches_everywhere)
  tarvelo_targets_under(targets ${CMAKE_SOURCE_DIR})
  foreach(target IN LISTS targets)
    tarvelo_unity_batches(${target})
  endforeach()
endfunction()
