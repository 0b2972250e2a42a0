# Unity batches of source files whose file-local names do not clash.
#
# Source files keep their helpers in anonymous namespaces, and two files
# often name a helper alike (`put`, `tables`, `Rows` in the tests). Compiled
# together, such files would not build, so each file goes into the first
# batch that holds no file defining one of its names, up to `batch_size`
# files a batch. The names are read with a few patterns over the lines that
# start in the first column (definitions of functions, classes, enums,
# constants and type aliases); a clash they miss shows as a compile error
# naming both files, and a name they take that is no clash only makes the
# batches smaller. A file that keeps its helpers in a namespace named after
# itself (`namespace {` then `namespace <file name> {`, as the tests do)
# clashes with none.

# Sets `out` to the file-local names `file` defines at namespace level, and
# `out_used` to those it brings in with a using-declaration (which clash
# with a definition, not with the same declaration in another file).
function(vorlakdb_file_local_names file out out_used)
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  file(STRINGS ${file} lines REGEX "^([A-Za-z]|\\[\\[)")
  set(names "")
  set(used "")
  get_filename_component(stem ${file} NAME_WE)
  if("namespace ${stem} {" IN_LIST lines)
    set(${out} "" PARENT_SCOPE)
    set(${out_used} "" PARENT_SCOPE)
    return()
  endif()
  foreach(line IN LISTS lines)
    # Attributes ([[noreturn]], [[nodiscard]]) in front of a definition.
    string(REGEX REPLACE "^(\\[\\[[^]]*\\]\\] *)+" "" line "${line}")
    if(line MATCHES "^(TEST|TYPED_TEST|INSTANTIATE|REGISTER|namespace|return|using namespace|static_assert|template)")
      continue()
    endif()
    if(line MATCHES "^using [A-Za-z0-9_:]*::(${id});")
      list(APPEND used ${CMAKE_MATCH_1})
    elseif(line MATCHES "^using (${id}) =")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^(struct|class|enum class|enum|union) (${id})")
      list(APPEND names ${CMAKE_MATCH_2})
    elseif(line MATCHES "^(static |inline )*(constexpr|const) .*[ *&](${id})(\\[[^]]*\\])? *[={]")
      list(APPEND names ${CMAKE_MATCH_3})
    elseif(line MATCHES "^[^=(]*[ *&](${id})\\(")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[^=(]*[ *&>](${id})(\\[[^]]*\\])? *[={;]")
      # A variable, also of a template type (std::atomic<T> hook{...}).
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_DUPLICATES used)
  set(${out} ${names} PARENT_SCOPE)
  set(${out_used} ${used} PARENT_SCOPE)
endfunction()

# Compiles the sources `files` of `target` in unity batches of at most
# `batch_size` files, none of two files with a common file-local name.
function(vorlakdb_unity_groups target batch_size)
  set(files ${ARGN})
  set(group_count 0)
  foreach(file IN LISTS files)
    vorlakdb_file_local_names(${file} names used)
    set(chosen -1)
    set(group 0)
    while(group LESS group_count AND chosen EQUAL -1)
      list(LENGTH group_files_${group} size)
      if(size LESS batch_size)
        # A definition clashes with a definition or a using-declaration of
        # the batch, a using-declaration with a definition.
        set(common "")
        if(group_names_${group})
          set(common ${names} ${used})
          list(FILTER common INCLUDE REGEX "^(${group_names_${group}})$")
        endif()
        if(group_used_${group} AND NOT common)
          set(common ${names})
          list(FILTER common INCLUDE REGEX "^(${group_used_${group}})$")
        endif()
        if(NOT common)
          set(chosen ${group})
        endif()
      endif()
      math(EXPR group "${group} + 1")
    endwhile()
    if(chosen EQUAL -1)
      set(chosen ${group_count})
      math(EXPR group_count "${group_count} + 1")
      set(group_names_${chosen} "")
      set(group_used_${chosen} "")
      set(group_files_${chosen} "")
    endif()
    list(APPEND group_files_${chosen} ${file})
    foreach(kind names used)
      foreach(name IN LISTS ${kind})
        if(group_${kind}_${chosen})
          string(APPEND group_${kind}_${chosen} "|${name}")
        else()
          set(group_${kind}_${chosen} "${name}")
        endif()
      endforeach()
    endforeach()
    set_source_files_properties(${file} PROPERTIES UNITY_GROUP "${target}_${chosen}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
