// Entry points of the user subsystem that are not built yet: each logs and does nothing, so a
// packet that reaches one is dropped cleanly.
