// The steps of the scan pass that talk to the cloud service: the profile (connection), reconcile,
// song and version deletions, presence, the listen alert and the sync of one song with its
// uploads. They are members of ZibSyncService, defined here beside the protocol they use
// (ZibCloudProtocol, ZibVersionUpload, ZibSongDescription); ZibSyncService.cpp holds the service,
// its thread and the scan pass that calls them.
//
// Defined here: refreshProfileImages, reconcileMissingSongs, processPendingDeletions,
// processPendingVersionDeletions, syncPresence, processPendingAlert, syncSong.

#include "ZibSyncService.h"
