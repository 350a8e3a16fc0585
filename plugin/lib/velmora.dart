// The Dart side of the channel "velmora". Not built or run on the machines this package is
// developed on (they have no Dart or Flutter SDK); the native side is what is tested.
import 'package:flutter/services.dart';

class Velmora {
  static const MethodChannel channel = MethodChannel('velmora');

  /// "Windows 10+", "Windows 8", "Windows 7" or "Windows ".
  static Future<String?> getPlatformVersion() =>
      channel.invokeMethod<String>('getPlatformVersion');

  /// Calls [onTaskbarCreated] each time the shell re-creates its taskbar.
  static void setTaskbarCreatedHandler(void Function() onTaskbarCreated) {
    channel.setMethodCallHandler((MethodCall call) async {
      if (call.method != 'taskbarCreated') throw MissingPluginException();
      onTaskbarCreated();
      return null;
    });
  }
}
