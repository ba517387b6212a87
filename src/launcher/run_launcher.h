// The launcher's one sequence, from the entry point to the exit code.
#ifndef QRV_LAUNCHER_RUN_LAUNCHER_H
#define QRV_LAUNCHER_RUN_LAUNCHER_H

// Brings the backend up with the first interpreter that works and shows its
// UI until the backend ends (0), or shows the failure dialog (1).
int RunLauncher();

#endif  // QRV_LAUNCHER_RUN_LAUNCHER_H
