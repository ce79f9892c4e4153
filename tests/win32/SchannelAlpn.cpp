// Can this Windows' Schannel agree on HTTP/2 by ALPN? A TLS handshake made
// directly through SSPI, the way libcurl's Schannel backend makes it, that
// offers "h2" and "http/1.1" to a server, then asks the context which
// protocol was agreed. Under Wine this tells whether Wine's Schannel does
// ALPN at all (libcurl never offers it there: see Http2.cpp).
//
//   kivhttp_schannel_alpn.exe HOST PORT
//
// Prints what the handshake gave. Exit 0: "h2" agreed; 3: the handshake
// succeeded without it (no protocol, or another one); 1: no handshake.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Loops because send may take fewer bytes than asked; an error or a zero return gives false, and
// the caller then stops the handshake.
bool SendAll(SOCKET s, const void* data, unsigned long length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const int sent = send(s, p, static_cast<int>(length), 0);
        if (sent <= 0) return false;
        p += sent;
        length -= static_cast<unsigned long>(sent);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kivhttp_schannel_alpn.exe HOST PORT\n");
        return 2;
    }
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    addrinfo hints = {};
    // Only IPv4 stream addresses are asked for, and only the first one the resolver returns is
    // tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* address = nullptr;
    if (getaddrinfo(argv[1], argv[2], &hints, &address) != 0) {
        std::printf("cannot resolve %s\n", argv[1]);
        return 1;
    }
    SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (s == INVALID_SOCKET || connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        std::printf("cannot connect to %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    freeaddrinfo(address);

    SCHANNEL_CRED schannel = {};
    schannel.dwVersion = SCHANNEL_CRED_VERSION;
    // Only the protocol is in question here, not the certificate.
    schannel.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    // expiry is also passed to every InitializeSecurityContextW call below.
    CredHandle credentials;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &schannel,
        nullptr, nullptr, &credentials, &expiry);
    if (status != SEC_E_OK) {
        std::printf("AcquireCredentialsHandle: 0x%08lx\n", static_cast<unsigned long>(status));
        return 1;
    }

    // The ALPN extension as libcurl lays it out: the extension's length, its
    // kind, the list's length, then the protocols, each after its length.
    unsigned char alpn[64];
    // at counts the bytes laid out so far, and it ends as the size of the whole buffer handed to
    // Schannel.
    std::size_t at = 0;
    // Both length fields are reserved here and filled in only once the protocols are laid out,
    // since their values depend on them.
    unsigned int* extensionLength = reinterpret_cast<unsigned int*>(alpn + at);
    at += sizeof(unsigned int);
    const unsigned int kind = SecApplicationProtocolNegotiationExt_ALPN;
    std::memcpy(alpn + at, &kind, sizeof kind);
    at += sizeof kind;
    unsigned short* listLength = reinterpret_cast<unsigned short*>(alpn + at);
    at += sizeof(unsigned short);
    const std::size_t listStart = at;
    for (const char* protocol : {"h2", "http/1.1"}) {
        alpn[at++] = static_cast<unsigned char>(std::strlen(protocol));
        std::memcpy(alpn + at, protocol, std::strlen(protocol));
        at += std::strlen(protocol);
    }
    *listLength = static_cast<unsigned short>(at - listStart);
    *extensionLength = *listLength + sizeof(unsigned int) + sizeof(unsigned short);

    // ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate each output token, so out starts with a null
    // buffer and every token is released with FreeContextBuffer.
    const DWORD wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    wchar_t target[256] = {};
    MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, target, 255);
    CtxtHandle context;
    DWORD granted = 0;
    SecBuffer alpnBuffer = {static_cast<unsigned long>(at), SECBUFFER_APPLICATION_PROTOCOLS, alpn};
    SecBufferDesc alpnDesc = {SECBUFFER_VERSION, 1, &alpnBuffer};
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    // The first call has no context yet and no server input; its only input is the ALPN buffer. It
    // must return SEC_I_CONTINUE_NEEDED with the first handshake message in out.
    status = InitializeSecurityContextW(&credentials, nullptr, target, wanted, 0, 0, &alpnDesc, 0,
                                        &context, &outDesc, &granted, &expiry);
    if (status != SEC_I_CONTINUE_NEEDED) {
        std::printf("first InitializeSecurityContext: 0x%08lx\n", static_cast<unsigned long>(status));
        return 1;
    }
    if (out.cbBuffer > 0 && !SendAll(s, out.pvBuffer, out.cbBuffer)) return 1;
    FreeContextBuffer(out.pvBuffer);

    std::vector<char> received;
    char chunk[16384];
    // SEC_I_CONTINUE_NEEDED means the handshake needs more from the server, and
    // SEC_E_INCOMPLETE_MESSAGE means the bytes held are not yet a whole message. Either way more
    // is read before calling again.
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
        const int n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) {
            std::printf("the server closed the connection during the handshake\n");
            return 1;
        }
        received.insert(received.end(), chunk, chunk + n);
        for (;;) {
            // The second, empty buffer is where Schannel reports as SECBUFFER_EXTRA the bytes
            // after the message it consumed.
            SecBuffer in[2] = {{static_cast<unsigned long>(received.size()), SECBUFFER_TOKEN,
                                received.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
            out = {0, SECBUFFER_TOKEN, nullptr};
            outDesc = {SECBUFFER_VERSION, 1, &out};
            status = InitializeSecurityContextW(&credentials, &context, target, wanted, 0, 0,
                                                &inDesc, 0, nullptr, &outDesc, &granted, &expiry);
            // received is kept whole here, so the next recv appends to the partial message.
            if (status == SEC_E_INCOMPLETE_MESSAGE) break;  // read more
            if (out.cbBuffer > 0 && out.pvBuffer != nullptr) {
                SendAll(s, out.pvBuffer, out.cbBuffer);
                FreeContextBuffer(out.pvBuffer);
            }
            if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
                std::printf("InitializeSecurityContext: 0x%08lx\n", static_cast<unsigned long>(status));
                return 1;
            }
            // What the call did not use is the start of the next message.
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
                // Only the last cbBuffer bytes of received are kept, which are exactly the unused
                // ones.
                received.erase(received.begin(), received.end() - in[1].cbBuffer);
                // A further message may already be complete, so it is fed again without waiting on
                // recv. Once the status is SEC_E_OK, the leftover bytes are application data and
                // the loop ends.
                if (status == SEC_I_CONTINUE_NEEDED) continue;
            } else {
                received.clear();
            }
            break;
        }
    }

    SecPkgContext_ApplicationProtocol agreed = {};
    status = QueryContextAttributesW(&context, SECPKG_ATTR_APPLICATION_PROTOCOL, &agreed);
    // 3 stays the result unless ALPN agreed on exactly "h2".
    int result = 3;
    if (status != SEC_E_OK) {
        std::printf("handshake done; SECPKG_ATTR_APPLICATION_PROTOCOL: 0x%08lx (not supported)\n",
                    static_cast<unsigned long>(status));
    } else if (agreed.ProtoNegoStatus != SecApplicationProtocolNegotiationStatus_Success) {
        std::printf("handshake done; no protocol agreed (status %d)\n",
                    static_cast<int>(agreed.ProtoNegoStatus));
    } else {
        // ProtocolId is not NUL-terminated, so the string is built from ProtocolIdSize bytes.
        const std::string protocol(reinterpret_cast<const char*>(agreed.ProtocolId),
                                   agreed.ProtocolIdSize);
        std::printf("handshake done; ALPN agreed on \"%s\"\n", protocol.c_str());
        if (protocol == "h2") result = 0;
    }
    // The context is deleted before the credentials it was made from.
    DeleteSecurityContext(&context);
    FreeCredentialsHandle(&credentials);
    closesocket(s);
    WSACleanup();
    return result;
}
