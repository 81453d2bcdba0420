// What scripts/with-mailnet.sh provides to the tests: the SMTP server that
// takes the test account, and the exchangers of the test domains.
#pragma once
#include <cstdint>
#include <string>

#include "qelSmtp.h"

namespace mailns {

// The server's name, port and the one account it takes.
inline constexpr char kServer[] = "smtp.mail.test";
inline constexpr uint32_t kPort = 587;
inline constexpr char kAccount[] = "reporter";
inline constexpr char kPassword[] = "s3cr=t";

// A mail through the namespace's server with AUTH LOGIN.
inline qel::TSmtpMail ServerMail(const std::string& sender, const std::string& recipients, const std::string& subject,
                                 const std::string& body) {
  qel::TSmtpMail mail;
  mail.Sender = sender;
  mail.Recipients = recipients;
  mail.Subject = subject;
  mail.Body = body;
  mail.Server = kServer;
  mail.Port = kPort;
  mail.Account = kAccount;
  mail.Password = kPassword;
  return mail;
}

}  // namespace mailns
