# The logger front, the event record, the task workers and the server configuration record.
lumerin_add_gtest(BiEventRecordTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiEventRecordTest.cpp
  LIBS analytics)

lumerin_add_gtest(BiLoggerTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiLoggerTest.cpp
  LIBS analytics)

lumerin_add_gtest(BiTaskWorkerTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BiTaskWorkerTest.cpp
  LIBS analytics)
