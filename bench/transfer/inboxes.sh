# shellcheck shell=bash disable=SC2034,SC2154
# Sourced by the transfer benchmarks that drive the agent into cloud inboxes started for the
# run ($repo and $work set before). start_s3_inbox and start_azure_inbox start the peer under
# $work, make its bucket or container "inbox", and set agent_env (the secret the agent takes
# from its environment) and inbox_args (its inbox options); stop_inbox stops what was started.
# $work/sign.py signs the plain tool's requests: `sign.py s3 METHOD URL AK SK` prints a
# presigned URL, `sign.py azure METHOD URL ACCOUNT KEY LENGTH BLOB_TYPE` SharedKey headers.
rgw="" azurite=""
azure_key="Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="

cat >"$work/sign.py" <<'PY'
import base64, datetime, hashlib, hmac, sys, urllib.parse
def s3(method, url, ak, sk, region="us-east-1"):
    u = urllib.parse.urlparse(url)
    now = datetime.datetime.utcnow()
    day, stamp = now.strftime("%Y%m%d"), now.strftime("%Y%m%dT%H%M%SZ")
    scope = f"{day}/{region}/s3/aws4_request"
    q = {"X-Amz-Algorithm": "AWS4-HMAC-SHA256", "X-Amz-Credential": f"{ak}/{scope}",
         "X-Amz-Date": stamp, "X-Amz-Expires": "3600", "X-Amz-SignedHeaders": "host"}
    qs = "&".join(f"{urllib.parse.quote(k, safe='')}={urllib.parse.quote(v, safe='')}" for k, v in sorted(q.items()))
    canon = "\n".join([method, urllib.parse.quote(u.path), qs, f"host:{u.netloc}\n", "host", "UNSIGNED-PAYLOAD"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canon.encode()).hexdigest()])
    k = ("AWS4" + sk).encode()
    for part in (day, region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    print(f"{url}?{qs}&X-Amz-Signature={sig}")
def azure(method, url, account, key, length, blob_type):
    u = urllib.parse.urlparse(url)
    date = datetime.datetime.utcnow().strftime("%a, %d %b %Y %H:%M:%S GMT")
    xms = {"x-ms-date": date, "x-ms-version": "2021-08-06"}
    if blob_type: xms["x-ms-blob-type"] = blob_type
    # The verb and eleven standard headers: Content-Length (a zero one is signed as empty)
    # and Content-Type.
    fields = [method, "", "", length if length != "0" else "", "", "application/octet-stream"] + [""] * 6
    res = f"/{account}{u.path}"
    for k, v in sorted(urllib.parse.parse_qs(u.query).items()):
        res += f"\n{k}:{','.join(v)}"
    s = "\n".join(fields) + "\n" + "".join(f"{k}:{v}\n" for k, v in sorted(xms.items())) + res
    sig = base64.b64encode(hmac.new(base64.b64decode(key), s.encode(), hashlib.sha256).digest()).decode()
    for k, v in xms.items(): print(f"{k}: {v}")
    print("Content-Type: application/octet-stream")
    print(f"Authorization: SharedKey {account}:{sig}")
if sys.argv[1] == "s3": s3(*sys.argv[2:6])
else: azure(*sys.argv[2:8])
PY

# azure_headers METHOD URL LENGTH BLOB_TYPE: the signed request's curl -H arguments in hdrs.
azure_headers() {
  hdrs=()
  local line
  while IFS= read -r line; do hdrs+=(-H "$line"); done < <(
    python3 "$work/sign.py" azure "$1" "$2" devstoreaccount1 "$azure_key" "$3" "$4")
}

start_s3_inbox() {  # start_s3_inbox MEMSTORE_BYTES
  rgw="$work/rgw"
  TARNWICK_RADOSGW_MEMSTORE_BYTES=$1 "$repo/tests/peers/radosgw.sh" start "$rgw" >/dev/null
  # shellcheck disable=SC1091
  source "$rgw/env"
  curl -fsS --aws-sigv4 "aws:amz:us-east-1:s3" --user "$RGW_ACCESS_KEY:$RGW_SECRET_KEY" \
    -H "x-amz-content-sha256: $(printf "" | sha256sum | cut -d" " -f1)" \
    -X PUT "$RGW_ENDPOINT/inbox" >/dev/null
  agent_env=(RECORDING_STORAGE_S3_COMPATIBLE_SECRET_ACCESS_KEY="$RGW_SECRET_KEY")
  inbox_args=(--inbox-storage-provider s3_compatible --inbox-bucket-name inbox
    --recording-storage-s3-compatible-service-url "$RGW_ENDPOINT"
    --recording-storage-s3-compatible-access-key-id "$RGW_ACCESS_KEY")
}

start_azure_inbox() {
  azurite="$work/azurite"
  mkdir -p "$azurite"
  "$repo/tests/peers/azurite.sh" start "$azurite" >/dev/null
  # shellcheck disable=SC1091
  source "$azurite/azurite.env"
  azure_headers PUT "$AZURITE_HTTP_URL/inbox?restype=container" 0 ""
  curl -fsS -X PUT "${hdrs[@]}" -H "Content-Length: 0" "$AZURITE_HTTP_URL/inbox?restype=container" >/dev/null
  agent_env=(AZURE_STORAGE_KEY="$azure_key")
  inbox_args=(--inbox-storage-provider azure --inbox-bucket-name inbox
    --azure-storage-service-url "$AZURITE_HTTP_URL" --azure-storage-account-name devstoreaccount1)
}

stop_inbox() {
  if [[ -n "$rgw" ]]; then "$repo/tests/peers/radosgw.sh" stop "$rgw" >/dev/null 2>&1 || true; fi
  if [[ -n "$azurite" ]]; then "$repo/tests/peers/azurite.sh" stop "$azurite" >/dev/null 2>&1 || true; fi
  rgw="" azurite=""
}
