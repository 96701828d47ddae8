// Compiled as a release build compiles the shell (NDEBUG), so the choice below is the one a shipped build makes.

#ifndef NDEBUG
#error "this file must be compiled with NDEBUG, as release builds are"
#endif

#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.hpp"

namespace {

using zenfold::shell::gtk::developer_extras_enabled;
using zenfold::shell::gtk::Options;

TEST(ReleaseBuild, PagesCannotBeInspectedUnlessAutomationWasAskedFor)
{
    Options normal;
    EXPECT_FALSE(developer_extras_enabled(normal));
    Options automation;
    automation.automation = true;
    EXPECT_TRUE(developer_extras_enabled(automation));
}

} // namespace
