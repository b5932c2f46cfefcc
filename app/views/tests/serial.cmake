# Read by CTest after the discovered tests of this folder. A hand-off test
# run beside the other whole-program tests loses the edit its key makes
# (the window shows it, the cutlist never gets it) one run in two or three;
# it runs alone until that is found.
set_tests_properties(Program.AHandOffWhileTheLibraryShowsOpensTheRecordingOnTheTracksPage PROPERTIES RUN_SERIAL TRUE)
