# rix_add_plugin(NAME <target> SOURCES <file>... [LIBS <lib>...]
#                [OUTPUT_DIRECTORY <dir>] [OUTPUT_NAME <name>])
#
# Builds a plug-in library (rixsdk/rix_plugin.h): a shared object with hidden
# visibility, so that only the five RixPlugin_ functions (marked
# RIXSDK_PLUGIN_EXPORT) are exported, and with a run path (RUNPATH) of $ORIGIN,
# so that the libraries it links are found first in its own folder, wherever the
# folder is installed. Ship the plug-in and the libraries it needs in one
# folder. LIBS are linked privately; OUTPUT_DIRECTORY puts the built library
# (and nothing else) in a folder of its own.
#
# A plug-in that links the installed SDK (rixsdk::rixsdk, from
# find_package(rixsdk)) also gets the SDK's library folder in its run path,
# after $ORIGIN, unless that folder is one the loader searches anyway (/usr):
# the manager loads it by path, and the run path of the program that loads a
# library does not serve the library's own dependencies. In the project that
# builds the SDK (rixsdk::rixsdk an alias there), a plug-in names it in LIBS: its
# build tree's run path names the SDK's build folder, its installed one the
# folder the SDK is installed in.
#
# rix_add_program(NAME <target> SOURCES <file>... [LIBS <lib>...])
#
# Builds a service's program (its user interface, its installer) linked to the
# installed SDK, with the same run path in the build tree and when installed:
# $ORIGIN and the SDK's library folder (as above), so that the installed
# program finds librixsdk.so.1 from any prefix.

# The headers beside this folder and the contracts beside the SDK in the
# source tree, else the installed prefix's include folder, which holds both
# (this file is in <prefix>/share/rixsdk/cmake).
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../include/rixsdk")
  set(_RIXSDK_PLUGIN_INCLUDE_DIRS "${CMAKE_CURRENT_LIST_DIR}/../include"
      "${CMAKE_CURRENT_LIST_DIR}/../../contracts/include")
else()
  get_filename_component(_RIXSDK_PLUGIN_INCLUDE_DIRS "${CMAKE_CURRENT_LIST_DIR}/../../../include" ABSOLUTE)
endif()

# The SDK library's folder for a run path, or nothing when the loader searches
# it by default: the installed SDK's folder, or, for the SDK built in the same
# project (rixsdk::rixsdk an alias of its library target), the folder it will be
# installed in (`install_out`) and its build folder (`build_out`).
function(_rixsdk_library_dirs build_out install_out)
  set(dir "")
  set(build_dir "")
  if(TARGET rixsdk::rixsdk)
    get_target_property(imported rixsdk::rixsdk IMPORTED)
    if(imported)
      get_target_property(location rixsdk::rixsdk LOCATION)
      if(location)
        get_filename_component(dir "${location}" DIRECTORY)
        get_filename_component(dir "${dir}" REALPATH)
      endif()
    elseif(CMAKE_INSTALL_FULL_LIBDIR)
      set(dir "${CMAKE_INSTALL_FULL_LIBDIR}")
      set(build_dir "$<TARGET_FILE_DIR:rixsdk::rixsdk>")
    endif()
    foreach(implicit IN LISTS CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES
                              CMAKE_C_IMPLICIT_LINK_DIRECTORIES CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      get_filename_component(implicit "${implicit}" REALPATH)
      if(dir STREQUAL implicit)
        set(dir "")
        break()
      endif()
    endforeach()
  endif()
  set(${build_out} "${build_dir}" PARENT_SCOPE)
  set(${install_out} "${dir}" PARENT_SCOPE)
endfunction()

# Run path $ORIGIN, and the SDK's folder (see above) when `target` links the
# SDK (`links_now`: by LIBS, else by a later target_link_libraries()): the same
# in the build tree and when installed, but for the SDK built in the same
# project (named in LIBS), whose build folder serves the build tree.
function(_rixsdk_set_run_path target links_now)
  _rixsdk_library_dirs(sdk_build_dir sdk_dir)
  if(links_now)
    set(links_sdk 1)
  else()
    set(links_sdk "$<IN_LIST:rixsdk::rixsdk,$<TARGET_PROPERTY:${target},LINK_LIBRARIES>>")
  endif()
  set(run_path "$ORIGIN")
  if(sdk_dir)
    list(APPEND run_path "$<${links_sdk}:${sdk_dir}>")
  endif()
  if(sdk_build_dir AND links_now)
    # The build tree's run path also names the folders of the other libraries
    # it links; its installed one is this.
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH OFF
      BUILD_RPATH "$ORIGIN;${sdk_build_dir}" INSTALL_RPATH "${run_path}")
  else()
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                                               INSTALL_RPATH "${run_path}")
  endif()
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
endfunction()

function(rix_add_plugin)
  cmake_parse_arguments(P "" "NAME;OUTPUT_DIRECTORY;OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT P_NAME OR NOT P_SOURCES)
    message(FATAL_ERROR "rix_add_plugin: NAME and SOURCES are required")
  endif()
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "rix_add_plugin: unknown arguments ${P_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${P_NAME} SHARED ${P_SOURCES})
  target_include_directories(${P_NAME} PRIVATE ${_RIXSDK_PLUGIN_INCLUDE_DIRS})
  if(P_LIBS)
    target_link_libraries(${P_NAME} PRIVATE ${P_LIBS})
  endif()
  # The same run path in the build tree and when installed: $ORIGIN (and the
  # installed SDK's folder), as RUNPATH (new dtags), never a build folder.
  set_target_properties(${P_NAME} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set(links_sdk FALSE)
  if("rixsdk::rixsdk" IN_LIST P_LIBS)
    set(links_sdk TRUE)
  endif()
  _rixsdk_set_run_path(${P_NAME} ${links_sdk})
  if(P_OUTPUT_DIRECTORY)
    set_target_properties(${P_NAME} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${P_OUTPUT_DIRECTORY}")
  endif()
  if(P_OUTPUT_NAME)
    set_target_properties(${P_NAME} PROPERTIES OUTPUT_NAME "${P_OUTPUT_NAME}")
  endif()
endfunction()

function(rix_add_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT P_NAME OR NOT P_SOURCES)
    message(FATAL_ERROR "rix_add_program: NAME and SOURCES are required")
  endif()
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "rix_add_program: unknown arguments ${P_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET rixsdk::rixsdk)
    message(FATAL_ERROR "rix_add_program: find_package(rixsdk) first")
  endif()
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE rixsdk::rixsdk ${P_LIBS})
  _rixsdk_set_run_path(${P_NAME} TRUE)
endfunction()
