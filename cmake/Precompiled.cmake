# Precompiled headers: nearly every file includes the same Qt, QCoro and standard headers, and
# parsing them is most of what a compile costs. Three headers are built once and every target
# reuses one of them: one on Qt Core (and Network, D-Bus) for the logic floors, one with Gui and
# Widgets on top for the floors that show things, and one for the test suites (GoogleTest on top).
# The logic floors' header holds no view class, so a logic file that reaches for a widget fails to
# build there as it would without a precompiled header.
# GCC takes a precompiled header only where the flags that shape it match, and CMake builds with
# -Winvalid-pch, so a target it does not fit says so rather than silently going slow.
# The same pass keeps files that include C headers defining macros out of the batches
# (TIDEWICK_UNITY), with or without the precompiled headers.

# The floors that stand on Qt Core alone (the view floors above them link Gui and Widgets).
set(TW_LOGIC_TARGETS tw_platform tw_codes tw_core tw_mail)

if(TIDEWICK_PCH)
  set(TW_PCH_LOGIC_HEADERS
    <algorithm> <atomic> <chrono> <cmath> <cstdio> <cstdlib> <cstring> <functional> <map> <memory>
    <mutex> <optional> <string> <thread> <vector>
    <QByteArray> <QCoreApplication> <QCryptographicHash> <QDateTime> <QDir> <QElapsedTimer> <QFile>
    <QFileInfo> <QHash> <QJsonArray> <QJsonDocument> <QJsonObject> <QList> <QMap> <QMutex> <QObject>
    <QPointer> <QProcess> <QRegularExpression> <QSaveFile> <QSet> <QStandardPaths> <QString>
    <QStringList> <QTemporaryDir> <QThread> <QTimer> <QUrl> <QUrlQuery> <QVariant>
    <QNetworkAccessManager> <QNetworkReply> <QNetworkRequest>
    <QDBusConnection> <QDBusMessage>
    <QCoroTask>)
  set(TW_PCH_HEADERS ${TW_PCH_LOGIC_HEADERS}
    <QColor> <QGuiApplication> <QImage> <QMouseEvent> <QPainter> <QScreen> <QWindow>
    <QAction> <QApplication> <QLabel> <QLineEdit> <QMenu> <QPushButton> <QScrollArea> <QVBoxLayout>
    <QWidget>)

  set(_tw_pch_dir ${CMAKE_BINARY_DIR}/pch)
  # Written only when missing or different: a new time on it rebuilt the headers at every configure.
  file(CONFIGURE OUTPUT ${_tw_pch_dir}/empty.cpp CONTENT "")

  # A header is built with Qt Core's own flags and only the include folders of the other modules
  # it holds: GCC refuses a precompiled header in a file where a macro it was built with is
  # missing, and the QT_<module>_LIB macros differ from target to target (only QtTest reads them,
  # and it stays out).
  set(_tw_pch_logic_modules Qt6::Network Qt6::DBus QCoro6::Core)
  set(_tw_pch_view_modules ${_tw_pch_logic_modules} Qt6::Gui Qt6::Widgets Qt6::Svg)
  function(_tw_pch_target name modules)
    add_library(${name} OBJECT ${_tw_pch_dir}/empty.cpp)
    set_target_properties(${name} PROPERTIES AUTOMOC OFF)
    target_link_libraries(${name} PRIVATE Qt6::Core ${ARGN})
    foreach(dep ${modules})
      target_include_directories(${name} SYSTEM PRIVATE $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
  endfunction()

  _tw_pch_target(tw_pch_logic "${_tw_pch_logic_modules}")
  target_precompile_headers(tw_pch_logic PRIVATE ${TW_PCH_LOGIC_HEADERS})
  _tw_pch_target(tw_pch_src "${_tw_pch_view_modules}")
  target_precompile_headers(tw_pch_src PRIVATE ${TW_PCH_HEADERS})

  if(TIDEWICK_TESTS)
    find_package(GTest)
  endif()
  if(TIDEWICK_TESTS AND GTest_FOUND)
    _tw_pch_target(tw_pch_test "${_tw_pch_view_modules}" GTest::gtest GTest::gmock)
    target_precompile_headers(tw_pch_test PRIVATE ${TW_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    # The suites' files are built with flags of their own (CMakeLists.txt); the header must match.
    target_compile_options(tw_pch_test PRIVATE ${TW_TEST_CXX_FLAGS})
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Targets.cmake)

_tw_targets_below(${CMAKE_SOURCE_DIR} _tw_all_targets)
foreach(t ${_tw_all_targets})
  if(t MATCHES "^tw_pch_")
    continue()
  endif()
  get_target_property(type ${t} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    continue()
  endif()
  get_target_property(sources ${t} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
  list(LENGTH sources n)
  # Plain C tools, and one-file programs that would not earn back what loading the header costs.
  get_target_property(all_sources ${t} SOURCES)
  list(FILTER all_sources INCLUDE REGEX "\\.c$")
  if(n LESS 2 OR all_sources)
    continue()
  endif()
  # GLib names a member `signals`, which Qt defines as a keyword: a file that includes GLib's
  # headers must see them before Qt's, so it is built without the header.
  get_target_property(dir ${t} SOURCE_DIR)
  foreach(src ${sources})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${dir}/${src})
    endif()
    file(STRINGS ${src} glib_includes REGEX "#include <(libsecret|glib|gio)")
    if(glib_includes)
      set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                  SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # Xlib defines Status, Bool and None as macros, which would leak into the next file of a batch.
    file(STRINGS ${src} x_includes REGEX "#include <(X11|xcb)/")
    if(x_includes)
      set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  get_target_property(libs ${t} LINK_LIBRARIES)
  # A target that reaches no Qt would miss the header's own flags.
  if(NOT TIDEWICK_PCH OR NOT libs MATCHES "(Qt6::|tw_)")
    continue()
  endif()
  if(TARGET tw_pch_test AND libs MATCHES "GTest::")
    target_precompile_headers(${t} REUSE_FROM tw_pch_test)
  elseif(t IN_LIST TW_LOGIC_TARGETS)
    target_precompile_headers(${t} REUSE_FROM tw_pch_logic)
  else()
    target_precompile_headers(${t} REUSE_FROM tw_pch_src)
  endif()
endforeach()
