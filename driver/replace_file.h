// A file replaced whole: written under a temporary name, made durable, then
// renamed onto its name, so that a crash at any moment leaves the old file
// or the new one, never a part.
#pragma once
#include <cstdio>
#include <functional>

// Writes the temporary file through write, syncs it and renames it onto
// path, then syncs path's directory (directory_synced, when given, tells
// whether that worked). False, with errno set and the temporary removed,
// when a step failed or write returned false (errno is then the writer's).
bool replace_file(const char *path, const char *temporary,
                  const std::function<bool(FILE *)> &write, bool *directory_synced = nullptr);

// Makes a rename into the directory of path survive a power cut.
bool sync_directory(const char *path);
