// The base class of every plug-in, as the host application defines it. The host creates a
// plug-in through the library's createPlugin, holds it through this class, calls initPlugin
// once and execute each time the user runs the command, and deletes it through the virtual
// destructor. The slot order (destructor, execute, initPlugin) is part of the host's binary
// interface and must not change.
#pragma once

class HCMZPluginInterface {
 public:
  virtual ~HCMZPluginInterface() {}
  virtual bool execute() = 0;
  virtual bool initPlugin() = 0;
};
