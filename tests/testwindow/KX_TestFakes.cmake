# The fakes that tests and benchmarks of the test window share. Kept in a file of
# its own so that a build without tests can still make them for the benchmarks.
include_guard(GLOBAL)

add_library(KX_TestFakes STATIC
    ${CMAKE_CURRENT_LIST_DIR}/uKX_Msg_TestFakes.h
    ${CMAKE_CURRENT_LIST_DIR}/uKX_Msg_TestFakes.cpp
)
# The view interface lives beside the window's logic; the fakes need only that
# header and the contract, not the logic or a library.
target_include_directories(KX_TestFakes PUBLIC
    ${CMAKE_CURRENT_LIST_DIR}
    ${PROJECT_SOURCE_DIR}/testwindow
)
target_link_libraries(KX_TestFakes PUBLIC Qt6::Core KX_MsgClientContract)
