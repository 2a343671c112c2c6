#pragma once
// The window's image collection, by role. Our own drawings, from the resource file.

#include <QIcon>

namespace images {

enum Role { Connect, Disconnect, BoxIn, BoxInDisabled, Folder32, Exit, Help, Feedback, About, Application };

// The icon of a role; BoxIn carries BoxInDisabled as its disabled form.
QIcon icon(Role role);

}   // namespace images
