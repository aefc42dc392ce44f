// The clustering plug-in as the host sees it: seven exported C functions for its identity and
// its creation, the plug-in class and the host version check. The binding of the host
// functions is host_bindings.h's.
//
// Every text returned is constant and lives as long as the library; the host neither frees
// nor changes it. createPlugin returns a new object that the host owns and deletes through
// HCMZPluginInterface. initPlugin binds the host functions (InitMZAccess), refuses hosts older
// than 2.1.0 with a message box, and logs its start; execute runs one clustering session.
#pragma once

#include "HCMZPluginInterface.h"

extern "C" {
const char* getPluginName();
const char* getPluginDescription();
const char* getAuthor();
const char* getHelpFile();  // "", never null
const char* getPluginVersion();
const char* getGUIScript();  // "", never null
HCMZPluginInterface* createPlugin();
}

// The description text getPluginDescription returns; its HTML goes to the host unchanged.
extern const char* PluginDescription;

class ClusteringPlugin : public HCMZPluginInterface {
 public:
  ClusteringPlugin() {}
  ~ClusteringPlugin() override {}
  // One clustering session; false after any early exit. Refuses to start (false, and one log
  // line when the log itself is bound) while a host function the session calls is unbound.
  bool execute() override;
  // Binds the host functions and checks the host version. False without a word when the
  // process has no version query; false after the message box for a host older than 2.1.0;
  // otherwise shows the log, logs " " and the start line, and returns true. May be called
  // again: it binds and logs again.
  bool initPlugin() override;
};

// Whether version (major, minor, patch) is at least the required one, compared lexicographically.
bool checkVersionGreaterEqualVersion(int major, int minor, int patch, int requiredMajor,
                                     int requiredMinor, int requiredPatch);
