/* A user and its private group as a directory service (sssd, LDAP) gives them: found by id and by
   name, never listed. Shared by the test's name service module (C) and the tests. */
#ifndef TOLV_DIRECTORY_SERVICE_USER_H
#define TOLV_DIRECTORY_SERVICE_USER_H

#define TOLV_DIRECTORY_SERVICE "tolvdirectory"
#define TOLV_DIRECTORY_USER_NAME "tolvdirectory"
#define TOLV_DIRECTORY_USER_ID 4673
#define TOLV_DIRECTORY_USER_HOME "/tmp/tolvdirectory"

#endif
