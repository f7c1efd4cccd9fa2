# qf_lazy_library(<target> <shared library target> <name> <symbol regex> [EXCLUDE <regex>])
#
# Lets <target> call a shared library that is loaded on first use
# instead of at start (core/base/lazy_library.hpp). Every function the library
# exports whose mangled name matches the regex gets a stub in <target>; the
# first call through any stub loads the library and binds that stub, later
# calls jump straight through. Only the library's own functions are stubbed
# (not the template code of other libraries it also exports), and only
# functions: code that needs data only the library defines (the vtable of a
# class whose first virtual function is in the library) fails to link, and
# must then link the library as usual. Classes defined in headers, such as an
# exception type, are fine: exceptions match by type name.
# The stubs are x86-64 code; elsewhere the library is linked as usual.
function(qf_lazy_library target library name pattern)
  cmake_parse_arguments(L "" "EXCLUDE" "" ${ARGN})
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_link_libraries(${target} PUBLIC ${library})
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_lazy_stubs.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${library}> -DNAME=${name} -DPATTERN=${pattern}
            "-DEXCLUDE=${L_EXCLUDE}"
            -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP} -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.cmake $<TARGET_FILE:${library}>
    COMMENT "Stubs for ${name}, loaded on first use"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # Its own code may name the library's table (qf_lazy_<name>, for
  # load_lazy_library) only where the stubs exist.
  target_compile_definitions(${target} PRIVATE QF_LAZY_LIBRARY_${name})
  target_include_directories(${target} PUBLIC $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()
