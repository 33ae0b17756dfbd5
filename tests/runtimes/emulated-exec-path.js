'use strict';
// Preloaded (NODE_OPTIONS=--require) into a node that runs under qemu-user. There
// process.execPath names the guest binary itself, which this machine cannot execute without
// binfmt_misc: every child that Node's test runner or a test spawns through process.execPath
// would fail with ENOEXEC. Pointing execPath at the emulator's wrapper script makes those children
// run under qemu too; the preload reaches them and their own children through the inherited
// NODE_OPTIONS and TARSEL_EMULATOR_EXEC_PATH.
const wrapper = process.env.TARSEL_EMULATOR_EXEC_PATH;
if (wrapper) process.execPath = wrapper;
