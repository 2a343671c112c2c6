#pragma once
// What window tests give the main window: settings in the throwaway program folder that
// the tests' main() made, maker-site requests to a closed port on 127.0.0.1, IMAP names
// looked up without leaving the machine.

#include "app/ui/AppForm.h"

namespace testsupport {
AppFormSetup windowSetup();
}
