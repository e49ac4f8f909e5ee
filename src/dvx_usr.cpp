// dvx_usr: the lookup of the uploader's name in USER.LST.
#include "dirvelox.h"

// Finds a user by position: record n of the list starts at n * USER_SIZE, and its text at offset 0
// is returned with the number as "name #n". A list that cannot be opened, is too short or fails to
// read ends the run through bye with code 14.
std::string CheckUserNum(std::int16_t UserNumber, const std::string& UserListFile) {
    StopIfNoDataDir(14);
    DosFile users;
    if (!users.open(UserListFile, "rb", Share))
        bye(14, Cause(LogErr("%s cannot be opened (%s)", UserListFile.c_str(),
                             dos_error_text(users.error()))),
            "ERR: Could not open %s for reading!", UserListFile.c_str());
    long long length = users.length();
    // The division drops a partial last record: with 1024-byte records, 3500 bytes give 3, so the
    // highest user number is 2.
    long long NumUsers = length / static_cast<long long>(USER_SIZE);
    Debug("File length of %s is: %lld bytes", UserListFile.c_str(), length);
    Debug("Size of each userrec record is: %d bytes", static_cast<int>(USER_SIZE));
    Debug("Number of users in %s is: %lld", UserListFile.c_str(), NumUsers - 1);
    // Record 0 holds no user: without user 1 there is no name to fall back on.
    if (NumUsers < 2) {
        std::string why =
            LogErr("%s holds no user record, cannot name an uploader!", UserListFile.c_str());
        bye(14, Cause(why), "ERR: Could not open %s for reading!", UserListFile.c_str());
    }

    std::int16_t number = UserNumber;
    // Falling back to 1 relies on the check above, which guarantees that record 1 exists.
    if (UserNumber < 1 || UserNumber > NumUsers - 1) {
        Log("       ERR: User number given out of range, using #1");
        number = 1;
    }
    // Set after the range check, so USERnum matches the record read below.
    USERnum = number;

    UserRec UR;
    if (!users.seek(static_cast<long long>(number) * static_cast<long long>(USER_SIZE)) ||
        users.read(&UR, USER_SIZE) != USER_SIZE) {
        std::string why = LogErr("Could not read user #%d from %s!", number, UserListFile.c_str());
        bye(14, Cause(why), "ERR: Could not open %s for reading!", UserListFile.c_str());
    }
    users.close();
    return Format("%s #%d", RecText(&UR, USER_SIZE, 0).c_str(), number);
}
