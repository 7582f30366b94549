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

# The headers beside this folder and the contracts beside the SDK in the
# source tree, else the installed prefix's include folder, which holds both
# (this file is in <prefix>/share/rixsdk/cmake).
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../include/rixsdk")
  set(_RIXSDK_PLUGIN_INCLUDE_DIRS "${CMAKE_CURRENT_LIST_DIR}/../include"
      "${CMAKE_CURRENT_LIST_DIR}/../../contracts/include")
else()
  get_filename_component(_RIXSDK_PLUGIN_INCLUDE_DIRS "${CMAKE_CURRENT_LIST_DIR}/../../../include" ABSOLUTE)
endif()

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
  # The same run path in the build tree and when installed: only $ORIGIN, as
  # RUNPATH (new dtags), never an absolute build folder.
  set_target_properties(${P_NAME} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
  target_link_options(${P_NAME} PRIVATE "LINKER:--enable-new-dtags")
  if(P_OUTPUT_DIRECTORY)
    set_target_properties(${P_NAME} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${P_OUTPUT_DIRECTORY}")
  endif()
  if(P_OUTPUT_NAME)
    set_target_properties(${P_NAME} PROPERTIES OUTPUT_NAME "${P_OUTPUT_NAME}")
  endif()
endfunction()
