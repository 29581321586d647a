#pragma once

// What a successful sign-up led to.
enum class SignUpResult {
    signedIn,            // the backend answered with a session: the user is signed in
    confirmationPending, // no session yet: the user must confirm the address by e-mail
                         // and then sign in; the gateway stays signed out
};
