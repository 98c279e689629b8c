var leg = new CallLeg();
var created = leg.createCall("test|1000");
leg.log("created=" + created);
leg.log("uuid=" + leg.uuid);
leg.log("name=" + leg.name);
leg.log("destNum=" + leg.destNum);
leg.uuid = "written";
leg.log("uuid after a write=" + leg.uuid);
leg.log("dtmfDigits=" + leg.dtmfDigits);
leg.log("cause=" + leg.cause);
// The test hangs the leg up once it has seen it listed.
while (leg.cause == "UNKNOWN") {
}
leg.log("cause=" + leg.cause);
