# velmora_add_test(NAME SOURCES a_test.cpp ... LIBS lib ...)
# One GoogleTest executable; its cases are listed for ctest when the tests run, labelled with the
# executable's name (ctest -L core_test runs one layer).
function(velmora_add_test name)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${name})
endfunction()

# velmora_add_bench(NAME SOURCES a_bench.cpp ... LIBS lib ...)
function(velmora_add_bench name)
  if(NOT VELMORA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# velmora_precompile(TARGET... [QT] [WIDGETS] [GTEST])
# Precompiles the headers most of the target's sources parse anyway: the standard library and
# JSON for all, Qt Core and Network with QT, Qt Widgets with WIDGETS, GoogleTest (and Qt Test with
# QT) with GTEST. Each target gets its own header, compiled with the target's own flags. Skipped
# for targets that a configuration leaves out (tests and benchmarks when they are off), and in unity
# builds, which parse each target's headers about once anyway.
function(velmora_precompile)
  if(NOT VELMORA_PCH OR CMAKE_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(P "QT;WIDGETS;GTEST" "" "" ${ARGN})
  set(headers <algorithm> <array> <chrono> <cstdint> <functional> <map> <memory> <optional>
    <string> <string_view> <utility> <vector> <nlohmann/json.hpp>)
  if(P_QT OR P_WIDGETS)
    list(APPEND headers <QtCore/QByteArray> <QtCore/QDir> <QtCore/QFile> <QtCore/QObject>
      <QtCore/QProcess> <QtCore/QString> <QtCore/QStringList> <QtCore/QTimer>
      <QtNetwork/QTcpServer> <QtNetwork/QTcpSocket>)
  endif()
  if(P_WIDGETS)
    list(APPEND headers <QtGui/QPainter> <QtWidgets/QApplication> <QtWidgets/QBoxLayout>
      <QtWidgets/QLabel> <QtWidgets/QPushButton> <QtWidgets/QWidget>)
  endif()
  if(P_GTEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    if(P_QT OR P_WIDGETS)
      list(APPEND headers <QtCore/QTemporaryDir> <QtTest/QSignalSpy> <QtTest/QTest>)
    endif()
  endif()
  foreach(target IN LISTS P_UNPARSED_ARGUMENTS)
    if(TARGET ${target})
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()
  endforeach()
endfunction()

# velmora_executables(VAR DIR)
# Every executable target defined in DIR and the folders below it.
function(velmora_executables var dir)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    velmora_executables(below ${subdirectory})
    list(APPEND found ${below})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
