# The journal reader, the dump program and the image writers read and write
# the on-disk formats without the engine: they may link the support library,
# the formats target and each other, nothing else of ours. A target that
# reaches further stops the configure step, before anything compiles.

set(HV_FORMATS_ONLY_ALLOWED ovsupport hvformats hvjlr hvfmtlog_lib hvfmtlog hvjimage mkjournal
    hvcfflimage hvstoreimage hvsamplestore_lib hvsamplestore)

function(_hv_link_closure target out)
  set(seen ${${out}})
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${prop})
    if(NOT libs)
      continue()
    endif()
    foreach(lib IN LISTS libs)
      if(lib MATCHES "^\\$<" OR NOT TARGET ${lib} OR lib IN_LIST seen)
        continue()
      endif()
      get_target_property(imported ${lib} IMPORTED)
      if(imported)
        continue()
      endif()
      list(APPEND seen ${lib})
      _hv_link_closure(${lib} seen)
    endforeach()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(hv_check_formats_only)
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(closure "")
    _hv_link_closure(${target} closure)
    foreach(lib IN LISTS closure)
      if(NOT lib IN_LIST HV_FORMATS_ONLY_ALLOWED)
        message(FATAL_ERROR "${target} links ${lib}: it may use only the support library and the formats")
      endif()
    endforeach()
  endforeach()
endfunction()
