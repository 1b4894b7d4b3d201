# The integrator's kit: the import libraries of DeviceDriver.dll and the C samples built
# against them (tests/kit/run runs them under Wine). Included by the top folder's CMakeLists.txt.
# Only the Windows build has import libraries (include() returns to the includer here).
if(NOT WIN32)
  return()
endif()
set(DD_KIT_OUT ${CMAKE_BINARY_DIR}/sdk)

set(DD_KIT_DEF ${CMAKE_SOURCE_DIR}/sdk/DeviceDriver.def)
find_program(DD_GNU_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)

# The linker's own import library names the imports "_ShowCallInfo", while a caller compiled
# with the header's __stdcall asks for "_ShowCallInfo@20": the build's import library is made
# again from the kit's definition, whose decorated names (-k) lead to the plain exports.
# dlltool names its symbols after the output path it is given: a bare name in the output's own
# folder keeps the library the same wherever the build is.
add_custom_command(TARGET DeviceDriver POST_BUILD
  COMMAND ${DD_GNU_DLLTOOL} --deterministic-libraries -k -d ${DD_KIT_DEF}
          -l $<TARGET_LINKER_FILE_NAME:DeviceDriver>
  WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:DeviceDriver>
  COMMENT "Import library of DeviceDriver.dll from sdk/DeviceDriver.def"
  VERBATIM)
set_property(TARGET DeviceDriver APPEND PROPERTY LINK_DEPENDS ${DD_KIT_DEF})

# The kit's two import libraries: mingw's libDeviceDriver.dll.a and, where llvm-dlltool is
# found, DeviceDriver.lib for MSVC's linker (and lld-link) in the short import format.
find_program(DD_LLVM_DLLTOOL NAMES llvm-dlltool)
set(DD_KIT_LIBS ${DD_KIT_OUT}/libDeviceDriver.dll.a)
add_custom_command(OUTPUT ${DD_KIT_OUT}/libDeviceDriver.dll.a
  COMMAND ${DD_GNU_DLLTOOL} --deterministic-libraries -k -d ${DD_KIT_DEF} -l libDeviceDriver.dll.a
  WORKING_DIRECTORY ${DD_KIT_OUT} DEPENDS ${DD_KIT_DEF} VERBATIM)
if(DD_LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${DD_KIT_OUT}/DeviceDriver.lib
    COMMAND ${DD_LLVM_DLLTOOL} -m i386 -k -d ${DD_KIT_DEF} -l DeviceDriver.lib
    WORKING_DIRECTORY ${DD_KIT_OUT} DEPENDS ${DD_KIT_DEF} VERBATIM)
  list(APPEND DD_KIT_LIBS ${DD_KIT_OUT}/DeviceDriver.lib)
endif()
file(MAKE_DIRECTORY ${DD_KIT_OUT})
add_custom_target(dd_kit_import_libs ALL DEPENDS ${DD_KIT_LIBS})

# The C samples, as an integrator builds them: linked through the build's import library, and
# loading the DLL at run time. Built with the tests, which run them.
if(DD_BUILD_TESTS AND BUILD_TESTING)
  foreach(sample call_linked call_loaded)
    add_executable(kit_${sample} sdk/c/${sample}.c)
    target_include_directories(kit_${sample} PRIVATE ${CMAKE_SOURCE_DIR}/include sdk/c)
    set_target_properties(kit_${sample} PROPERTIES OUTPUT_NAME ${sample}
                          RUNTIME_OUTPUT_DIRECTORY ${DD_KIT_OUT}/samples)
  endforeach()
  target_link_libraries(kit_call_linked PRIVATE DeviceDriver)
endif()
