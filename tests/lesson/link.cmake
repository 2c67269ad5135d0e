# The link's state owner on its own, over pipes named by the test.
lumerin_add_gtest(PipeLinkTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PipeLinkTest.cpp
  LIBS lesson)
