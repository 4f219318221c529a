// Entry point of the virtual interface tests that go through libasound: before anything
// opens a PCM, ALSA_CONFIG_PATH is pointed at the system configuration followed by the
// virtual interface's, so "hw:1,0" is the plugin of this build tree, here and in every
// arecord or aplay the tests start.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("ALSA_CONFIG_PATH", QUORVEL_VIF_ALSA_CONFIG_PATH, 1);
    ::unsetenv("QUORVEL_VIF_DIR");
    ::unsetenv("QUORVEL_VIF_LOG");
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // libasound keeps its parsed configuration for the process; giving it back keeps the
    // leak checker of the ASan tree to our own allocations.
    snd_config_update_free_global();
    return result;
}
