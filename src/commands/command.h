// Slash commands.
#pragma once

struct user_struct;

// Runs a command line given without its leading "/".
int command_proc(user_struct *session, const char *line);
