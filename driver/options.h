#pragma once

int parse_option(int code, const char *argument, const char *source);
int read_config_file();
int parse_command_line(int argc, char **argv);
void print_help();
// After an option error's message: the hint to the help, then status 1.
[[noreturn]] void option_error_exit();
