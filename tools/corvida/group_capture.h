// corvida capture of several boards as one camera group.
#ifndef CORVIDA_TOOL_GROUP_CAPTURE_H
#define CORVIDA_TOOL_GROUP_CAPTURE_H

namespace corvida_tool {

// True when capture's arguments choose several boards (a list in --board,
// --serial, --all): runCapture hands them to runGroupCapture.
bool isGroupCapture(int argc, char** argv);
int runGroupCapture(int argc, char** argv);
// corvida record with several boards: one recording per camera and the
// index of sets in one folder.
int runGroupRecord(int argc, char** argv);
int runGroup(int argc, char** argv, bool record);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_GROUP_CAPTURE_H
