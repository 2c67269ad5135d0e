# The "COMMAND" codec and both dispatchers, built from their own sources so that the
# codec is tested apart from the transport and the host object.
set(lesson_codec_sources
  ${PROJECT_SOURCE_DIR}/lesson/MessageWriter.cpp
  ${PROJECT_SOURCE_DIR}/lesson/CommandBuilder.cpp
  ${PROJECT_SOURCE_DIR}/lesson/CommandMessage.cpp
  ${PROJECT_SOURCE_DIR}/lesson/CLmCommand.cpp
  ${PROJECT_SOURCE_DIR}/lesson/CEduEvent.cpp
  ${PROJECT_SOURCE_DIR}/lesson/MessageTrace.cpp)
lumerin_add_gtest(LessonCodecTest
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/CommandMessageTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DispatchTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MessageTraceTest.cpp
    ${lesson_codec_sources})

# The content side's senders through the real transport, over the fixed pipe names.
# (The host's four commands are usage actions that store events; the host's protocol
# tests send those.)
lumerin_add_gtest(LessonSendTest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PipeTransportSendTest.cpp
  LIBS lesson
  LOCK lumerin_pipes)
