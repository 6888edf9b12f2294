#pragma once
// The include of the agent's "ssh_config" in the user's own ssh configuration: the check whether it is in
// place and the write the user consents to ("Do It"). The sheet that asks for the consent belongs to the
// window layer, which shows the texts below and calls performSSHIntegration.
//
// Threads: main thread (any single thread will do; nothing here is shared).
#include <string>

inline constexpr const char* kVTMSSHIntegrationTitle = "Integrated with SSH";
inline constexpr const char* kVTMSSHIntegrationSubtitle =
    "Orvalo can be integrated with the SSH command. Just like adding the servers to ~/.ssh/config.";
inline constexpr const char* kVTMSSHIntegrationParagraphs[] = {
    "· Orvalo will insert an Include directive at the top of the ~/.ssh/config file. Your other content in "
    "the file won't be affected.",
    "· Orvalo will work as an ssh-agent for the SSH command. When the SSH command needs the key to sign a "
    "message for login, Orvalo will perform verification based on the item's security level and then sign the "
    "message. Your private keys always stay in Orvalo's vault safely.",
    "· All the four types of private keys, RSA/ECDSA/ED25519/DSA, are supported.",
    "· For a password-based authentication host, Orvalo can help you log in by automatically showing the "
    "password input helper.",
};
inline constexpr const char* kVTMSSHIntegrationConfirmButton = "Do It";
inline constexpr const char* kVTMSSHIntegrationNotNowButton = "Not Now";
inline constexpr const char* kVTMSSHIntegrationDontShowAgainButton = "Don't Show Again";

namespace VTMSSHIntegration {

// `Include "<sshConfigSymlinkPath>"`, without a line feed.
std::string includeLine();
// The user's configuration file: <real home>/.ssh/config with symbolic links resolved (the link's target
// when it is one, also when the target does not exist yet).
std::string userConfigPath();
// True when the file exists and contains the include line anywhere.
bool isSSHIntegrationCompleted();
// "Do It": makes <real home>/.ssh (0700) when missing, then writes the include line and an empty line in
// front of the file's former content (the bytes unchanged, also when they are not UTF-8), atomically and
// with the file's former permission bits (0600 for a new file). False (logged) when the write failed.
bool performSSHIntegration();

}  // namespace VTMSSHIntegration
