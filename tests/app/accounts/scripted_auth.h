/*
 * Answers account requests from fields that a test fills in, and records what it was asked.
 * Failures are thrown inside coroutines, so they reach the caller when it awaits the task, as
 * those of a real service would. The counters and last values are written before a failure is
 * thrown, so refused attempts are recorded too.
 */
#pragma once

#include "accounts/auth_service.h"

// An accounts back end that plays the authentication service's answers.
struct ScriptedAuth : corvelle::app::AuthBackend {
  using AuthUser = corvelle::app::AuthUser;
  using AuthCredential = corvelle::app::AuthCredential;
  using GoogleTokens = corvelle::app::GoogleTokens;
  using AppleCredential = corvelle::app::AppleCredential;
  using AuthError = corvelle::app::AuthError;
  using AppleAuthorizationError = corvelle::app::AppleAuthorizationError;
  std::optional<AuthUser> user;
  QStringList deleteErrors;  // codes thrown by the next deletions, in order
  QString reauthError;
  // Left empty, it plays a picker that was closed without choosing an account.
  std::optional<GoogleTokens> google;
  int googleSignIns = 0, reauths = 0;
  AuthCredential lastCredential;
  QString lastEmail, lastPassword, signInError;
  int emailSignIns = 0;

  std::optional<AuthUser> currentUser() const override { return user; }
  QCoro::Task<AuthUser> signInWithEmail(QString email, QString password) override {
    ++emailSignIns;
    lastEmail = email;
    lastPassword = password;
    if (!signInError.isEmpty()) throw AuthError(signInError);
    co_return AuthUser{QStringLiteral("u1"), email};
  }
  QCoro::Task<AuthUser> createUserWithEmail(QString email, QString) override {
    co_return AuthUser{QStringLiteral("u2"), email};
  }
  QCoro::Task<AuthUser> signInWithCredential(AuthCredential) override { co_return AuthUser{QStringLiteral("u3")}; }
  QCoro::Task<> sendPasswordResetEmail(QString) override { co_return; }
  QCoro::Task<> signOut() override { co_return; }
  // Takes one code from the front for each call, so two codes refuse two attempts and the third
  // succeeds. Success signs the user out by clearing it.
  QCoro::Task<> deleteCurrentUser() override {
    if (!deleteErrors.isEmpty()) throw AuthError(deleteErrors.takeFirst());
    user.reset();
    co_return;
  }
  QCoro::Task<> reauthenticate(AuthCredential credential) override {
    ++reauths;
    lastCredential = credential;
    if (!reauthError.isEmpty()) throw AuthError(reauthError);
    co_return;
  }
  QCoro::Task<std::optional<GoogleTokens>> googleSignIn() override {
    ++googleSignIns;
    co_return google;
  }
  QCoro::Task<> googleSignOut() override { co_return; }
  QCoro::Task<AppleCredential> appleAuthorize(bool) override {
    throw AppleAuthorizationError(true, "cancelled");
    // Never reached, but it makes this function a coroutine. Without it the exception would leave
    // at the call instead of when the task is awaited.
    co_return AppleCredential{};
  }
};
