#pragma once
// Makes every item editor known to the panes under the class name the panes ask for. Called once at start-up
// (and by tests) before a pane opens an editor. Main thread only.
void VTMRegisterItemEditors();
