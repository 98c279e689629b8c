var leg = new CallLeg();
leg.createCall("test|1000");
leg.log("uuid=" + leg.uuid);
