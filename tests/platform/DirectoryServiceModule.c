/* A name service module ("libnss_tolvdirectory.so.2") that answers as a directory service does by
   default: it finds its one user and that user's private group by id and by name, and lists
   nothing when the user or group database is walked. */

#include "DirectoryServiceUser.h"

#include <errno.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <string.h>

/* Copies the text into the caller's buffer; NULL when it does not fit. */
static char* keep (const char* text, char** buffer, size_t* left)
{
    const size_t size = strlen (text) + 1;

    if (size > *left)
        return NULL;

    char* kept = memcpy (*buffer, text, size);
    *buffer += size;
    *left -= size;
    return kept;
}

static enum nss_status tooSmall (int* error)
{
    *error = ERANGE;
    return NSS_STATUS_TRYAGAIN;
}

static enum nss_status fillUser (struct passwd* user, char* buffer, size_t size, int* error)
{
    user->pw_name = keep (TOLV_DIRECTORY_USER_NAME, &buffer, &size);
    user->pw_passwd = keep ("*", &buffer, &size);
    user->pw_gecos = keep ("", &buffer, &size);
    user->pw_dir = keep (TOLV_DIRECTORY_USER_HOME, &buffer, &size);
    user->pw_shell = keep ("/bin/sh", &buffer, &size);
    user->pw_uid = TOLV_DIRECTORY_USER_ID;
    user->pw_gid = TOLV_DIRECTORY_USER_ID;

    if (user->pw_name == NULL || user->pw_passwd == NULL || user->pw_gecos == NULL || user->pw_dir == NULL || user->pw_shell == NULL)
        return tooSmall (error);

    return NSS_STATUS_SUCCESS;
}

static enum nss_status fillGroup (struct group* group, char* buffer, size_t size, int* error)
{
    /* The member list (empty) first, where a pointer may be kept. */
    const size_t misalignment = (size_t) buffer % sizeof (char*);
    const size_t skip = misalignment == 0 ? 0 : sizeof (char*) - misalignment;

    if (size < skip + sizeof (char*))
        return tooSmall (error);

    group->gr_mem = (char**) (void*) (buffer + skip);
    group->gr_mem[0] = NULL;
    buffer += skip + sizeof (char*);
    size -= skip + sizeof (char*);

    group->gr_name = keep (TOLV_DIRECTORY_USER_NAME, &buffer, &size);
    group->gr_passwd = keep ("*", &buffer, &size);
    group->gr_gid = TOLV_DIRECTORY_USER_ID;

    if (group->gr_name == NULL || group->gr_passwd == NULL)
        return tooSmall (error);

    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_tolvdirectory_getpwuid_r (uid_t id, struct passwd* user, char* buffer, size_t size, int* error)
{
    return id == TOLV_DIRECTORY_USER_ID ? fillUser (user, buffer, size, error) : NSS_STATUS_NOTFOUND;
}

enum nss_status _nss_tolvdirectory_getpwnam_r (const char* name, struct passwd* user, char* buffer, size_t size, int* error)
{
    return strcmp (name, TOLV_DIRECTORY_USER_NAME) == 0 ? fillUser (user, buffer, size, error) : NSS_STATUS_NOTFOUND;
}

enum nss_status _nss_tolvdirectory_getgrgid_r (gid_t id, struct group* group, char* buffer, size_t size, int* error)
{
    return id == TOLV_DIRECTORY_USER_ID ? fillGroup (group, buffer, size, error) : NSS_STATUS_NOTFOUND;
}

enum nss_status _nss_tolvdirectory_getgrnam_r (const char* name, struct group* group, char* buffer, size_t size, int* error)
{
    return strcmp (name, TOLV_DIRECTORY_USER_NAME) == 0 ? fillGroup (group, buffer, size, error) : NSS_STATUS_NOTFOUND;
}

/* Walking the databases finds nothing here, as with sssd's and LDAP's default. */
enum nss_status _nss_tolvdirectory_setpwent (int stayOpen)
{
    (void) stayOpen;
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_tolvdirectory_getpwent_r (struct passwd* user, char* buffer, size_t size, int* error)
{
    (void) user, (void) buffer, (void) size;
    *error = ENOENT;
    return NSS_STATUS_NOTFOUND;
}

enum nss_status _nss_tolvdirectory_endpwent (void)
{
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_tolvdirectory_setgrent (int stayOpen)
{
    (void) stayOpen;
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_tolvdirectory_getgrent_r (struct group* group, char* buffer, size_t size, int* error)
{
    (void) group, (void) buffer, (void) size;
    *error = ENOENT;
    return NSS_STATUS_NOTFOUND;
}

enum nss_status _nss_tolvdirectory_endgrent (void)
{
    return NSS_STATUS_SUCCESS;
}
